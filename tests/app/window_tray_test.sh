#!/usr/bin/env bash
# The window's "Свернуть в трей" on two desktops. Without a tray (no notification host, no
# system tray) the window must stay reachable: it is minimised, not hidden, and standard error
# says once why. With a notification host the window hides, as the tray then brings it back.
#
#   window_tray_test.sh <zilvo-vpn-webdriver> <zilvo-test-service>
set -euo pipefail
program=$1 service=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/window_session.sh"
session_isolate "$0" "$@"
command -v xwininfo >/dev/null && /usr/bin/python3 -c "from gi.repository import Gio" 2>/dev/null ||
  { echo "skipped: python3-gi or xwininfo is missing"; exit 77; }
session_start

# A second driver whose programs see a desktop with a tray.
tray_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
dbus-run-session -- /usr/bin/python3 "$here/tray_host.py" "$work/tray-items" -- \
  WebKitWebDriver --port="$tray_port" >"$work/tray-driver.log" 2>&1 &
pids+=($!)

python3 "$here/window_tray.py" "http://127.0.0.1:$driver_port" "http://127.0.0.1:$tray_port" \
  "$program" "$work" >"$work/steps.log" 2>&1 || { cat "$work/steps.log"; fail "the page steps"; }
cat "$work/steps.log"
echo "ok"
