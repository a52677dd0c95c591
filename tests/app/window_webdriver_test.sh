#!/usr/bin/env bash
# The real window driven through WebDriver as its user would: it loads the embedded page, signs in
# against the substitute service with a six-digit code, connects in proxy mode through the fake
# core, shows Connected with a latency figure and traffic figures that move, disconnects and quits.
# Afterwards no file of the data folder holds a secret in the clear (the sign-in, the device
# credential and key, the profile's secrets outside its cache) and the proxy backup is gone.
#
#   window_webdriver_test.sh <zilvo-vpn-webdriver> <zilvo-test-service>
set -euo pipefail
program=$1 service=$2
here=$(cd "$(dirname "$0")" && pwd)

# A network of its own: the local proxy's fixed port, the supervisor's machine-wide name and the
# instance guard stay apart from everything else on the machine.
if [ -z "${ZILVO_WINDOW_TEST_ISOLATED:-}" ]; then
  export ZILVO_WINDOW_TEST_ISOLATED=1
  if unshare -rn true 2>/dev/null; then exec unshare -rn "$0" "$@"; fi
  echo "skipped: no private network namespace here"; exit 77
fi
ip link set lo up
# A route out, as a computer on a network has.
ip route add default dev lo

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; for f in "$work"/*.log; do echo "--- $f"; tail -n 80 "$f"; done; exit 1; }

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"

token=desktop-token-webdriver-0001
cat >"$work/state.json" <<JSON
{"accounts": [{"token": "$token"}], "loginCodes": [{"code": "246810", "token": "$token"}]}
JSON
"$service" --state "$work/state.json" --ca-file "$work/ca.pem" --requests "$work/requests.jsonl" \
  >"$work/service.out" 2>"$work/service.log" &
pids+=($!)
for _ in $(seq 300); do grep -q '^port=' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
port=$(sed -n 's/^port=//p' "$work/service.out")
[ -n "$port" ] || fail "the substitute service did not start"

mkdir -p "$work/home/.config/ZILVO VPN" "$work/run"
chmod 700 "$work/run"
echo '{"connectionMode":"proxy"}' >"$work/home/.config/ZILVO VPN/desktop-next-settings.json"
export DISPLAY=":$(cat "$work/display")" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset APPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
export GSETTINGS_BACKEND=keyfile
export ZILVO_TEST_SERVICE_PORT=$port ZILVO_TEST_SERVICE_CA_FILE=$work/ca.pem
# GTK and WebKit keep caches for the life of the process; only real faults matter here.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

driver_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
bus=()
if command -v dbus-run-session >/dev/null; then bus=(dbus-run-session --); fi
"${bus[@]}" WebKitWebDriver --port="$driver_port" >"$work/driver.log" 2>&1 &
pids+=($!)

python3 "$here/window_webdriver.py" "http://127.0.0.1:$driver_port" "$program" "$work" "$port" \
  >"$work/steps.log" 2>&1 || { cat "$work/steps.log"; fail "the page steps"; }
cat "$work/steps.log"

# The program ended by itself through the quit (its supervisor too).
running() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    [ "$(readlink "$exe" 2>/dev/null)" = "$(readlink -f "$program")" ] && return 0
  done
  return 1
}
for _ in $(seq 600); do running || break; sleep 0.1; done
! running || fail "the program is still running after the quit"

data="$work/home/.config/ZILVO VPN"
[ ! -e "$data/proxy-state.json" ] || fail "the proxy backup is still there"
python3 "$here/window_secrets.py" "$data" "$HOME/.local/share/zilvo-vpn/secret-key" \
  "$work/requests.jsonl" "$token" || fail "a secret is stored in the clear"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'none'" ] || fail "the desktop proxy stayed on"
echo "ok"
