#!/usr/bin/env bash
# The real window driven through WebDriver as its user would, for a whole session: it loads the
# embedded page, signs in against the substitute service with a six-digit code, connects in proxy
# mode through the fake core, shows Connected with a latency figure and traffic figures that move,
# sends a diagnostics report, disconnects, signs out and quits. Afterwards nothing the session
# wrote (HOME entirely, the temporary folder, the program's output) holds a secret in the clear,
# the proxy backup is gone and the desktop proxy is off again.
#
#   window_webdriver_test.sh <zilvo-vpn-webdriver> <zilvo-test-service>
set -euo pipefail
program=$1 service=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_session.sh"
session_isolate "$0" "$@"
session_start

python3 "$here/window_webdriver.py" "http://127.0.0.1:$driver_port" "$program" "$work" "$port" \
  >"$work/steps.log" 2>&1 || { cat "$work/steps.log"; fail "the page steps"; }
cat "$work/steps.log"

# The program ended by itself through the quit (its supervisor too).
wait_program_gone || fail "the program is still running after the quit"

grep -q '"target":"/api/app/diagnostics' "$work/requests.jsonl" ||
  fail "the service received no diagnostics report"
data="$work/home/.config/ZILVO VPN"
[ ! -e "$data/proxy-state.json" ] || fail "the proxy backup is still there"
python3 "$here/window_secrets.py" "$work/requests.jsonl" "$token" \
  "$HOME/.local/share/zilvo-vpn/secret-key" "$work/page-profile.json" \
  "$here/../support/test_service/service_catalog.cpp" \
  "$HOME" "$TMPDIR" "$work/driver.log" || fail "a secret is stored in the clear"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'none'" ] || fail "the desktop proxy stayed on"
echo "ok"
