#!/usr/bin/env bash
# The real window when a sign-in is held from an earlier start but could not be restored (the
# service out of reach, no cached profile), so the sign-in screen shows: the user's new sign-in
# is the one kept. Account B's code shows account B (the held sign-in of account A is revoked),
# and after a held sign-in that the service ended meanwhile, account C's code signs in at the
# first try.
#
#   window_signin_test.sh <zilvo-vpn-webdriver> <zilvo-test-service>
set -euo pipefail
program=$1 service=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_session.sh"
session_isolate "$0" "$@"
session_state='{"accounts": [
  {"token": "desktop-token-account-a", "displayName": "Аккаунт А"},
  {"token": "desktop-token-account-b", "displayName": "Аккаунт Б"},
  {"token": "desktop-token-account-c", "displayName": "Аккаунт В"}],
 "loginCodes": [{"code": "111111", "token": "desktop-token-account-a"},
                {"code": "222222", "token": "desktop-token-account-b"},
                {"code": "333333", "token": "desktop-token-account-c"}]}'
session_offline=1
session_start
echo '{"a": "desktop-token-account-a", "b": "desktop-token-account-b"}' >"$work/tokens.json"

python3 "$here/window_signin.py" "http://127.0.0.1:$driver_port" "$program" "$work" "$port" \
  >"$work/steps.log" 2>&1 || { cat "$work/steps.log"; fail "the page steps"; }
cat "$work/steps.log"
echo "ok"
