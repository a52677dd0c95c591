#!/usr/bin/env bash
# Kills of the real program while it is connected in proxy mode, in a private session of its
# own: the client, its core supervisor or the core (see whole_client_kill.py).
#
#   whole_client_kill_test.sh <zilvo-vpn-webdriver> <zilvo-test-service> <core> <kind> [rounds]
set -euo pipefail
program=$1 service=$2 core=$3 kind=$4 rounds=${5:-1}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_session.sh"
session_isolate "$0" "$@"
session_start

python3 "$here/whole_client_kill.py" "$kind" "$rounds" "http://127.0.0.1:$driver_port" \
  "$program" "$core" "$work" >"$work/steps.log" 2>&1 || { cat "$work/steps.log"; fail "the kill rounds"; }
cat "$work/steps.log"
wait_program_gone || fail "the program is still running after the quit"
[ ! -e "$work/home/.config/ZILVO VPN/proxy-state.json" ] || fail "the proxy backup is still there"
echo "ok"
