#!/usr/bin/env bash
# The real program with one shape of unusable file at every name it reads, in a private session
# of its own, run without the right to read every file (so an unreadable file is one even for
# root): see unusable_files.py.
#
#   unusable_files_test.sh <zilvo-vpn-webdriver> <zilvo-test-service> <shape>
set -euo pipefail
program=$1 service=$2 shape=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_session.sh"
session_isolate "$0" "$@"
if command -v setpriv >/dev/null; then
  driver_prefix=(setpriv --bounding-set=-dac_override,-dac_read_search --)
elif [ "$shape" = unreadable ] && [ "$(id -u)" = 0 ]; then
  echo "skipped: no way here to read files without root's override"; exit 77
fi
session_start

python3 "$here/unusable_files.py" "$shape" "http://127.0.0.1:$driver_port" "$program" "$work" \
  >"$work/steps.log" 2>&1 || { cat "$work/steps.log"; fail "the steps with a $shape at every name"; }
cat "$work/steps.log"
wait_program_gone || fail "the program is still running after the quit"
[ ! -e "$work/home/.config/ZILVO VPN/proxy-state.json" ] || fail "the proxy backup is still there"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'manual'" ] || fail "the user's proxy is gone"
echo "ok"
