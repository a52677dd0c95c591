#!/usr/bin/env bash
# A disconnect while the core supervisor hangs (SIGSTOP), with the product's own stop limits, in
# a private session of its own (see whole_client_stop.py).
#
#   whole_client_stop_test.sh <zilvo-vpn-webdriver> <zilvo-test-service> <core>
set -euo pipefail
program=$1 service=$2 core=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_session.sh"
session_isolate "$0" "$@"
# The program's stop waits as long as the product's do; its start keeps the test's limits.
export ZILVO_TEST_PRODUCT_STOP_LIMITS=1
session_start

python3 "$here/whole_client_stop.py" "http://127.0.0.1:$driver_port" "$program" "$core" \
  >"$work/steps.log" 2>&1 || { cat "$work/steps.log"; fail "the stop steps"; }
cat "$work/steps.log"
wait_program_gone || fail "the program is still running after the quit"
[ ! -e "$work/home/.config/ZILVO VPN/proxy-state.json" ] || fail "the proxy backup is still there"
echo "ok"
