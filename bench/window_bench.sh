#!/usr/bin/env bash
# The window's figures under a private X server: start-up and memory beside the bare WebKitGTK
# probe, and the CPU of every screen at rest, driven through WebDriver against the substitute
# service and the fake core, all inside a network namespace of its own.
#
#   bench/window_bench.sh <build-dir> [startup|screens|all]
#
# ZILVO_WINDOW_RUNS (default 7), ZILVO_WINDOW_SETTLE (seconds after start before the memory is
# read, default 3) and ZILVO_SCREEN_SECONDS (each screen's measuring window, default 10) tune it;
# ZILVO_BENCH_CLIENT and ZILVO_BENCH_WEBDRIVER name other builds of the two client programs.
set -euo pipefail
build=$(cd "$1" && pwd) mode=${2:-all}
here=$(cd "$(dirname "$0")" && pwd)
probe=$build/window_probe
client=${ZILVO_BENCH_CLIENT:-$build/zilvo-vpn-startup}
webdriver=${ZILVO_BENCH_WEBDRIVER:-$build/tests/support/fake_core/resources/zilvo-vpn-webdriver}
service=$build/tests/support/test_service/zilvo-test-service

if [ -z "${ZILVO_WINDOW_BENCH_ISOLATED:-}" ]; then
  export ZILVO_WINDOW_BENCH_ISOLATED=1
  exec unshare -rn "$0" "$@"
fi
ip link set lo up
ip route add default dev lo

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")" XDG_RUNTIME_DIR="$work/run" GSETTINGS_BACKEND=keyfile
unset APPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
mkdir -p "$work/run" && chmod 700 "$work/run"

# Every start on an empty data folder, as a first start on a fresh machine.
fresh_home() {
  rm -rf "$work/home"
  mkdir -p "$work/home/.config/ZILVO VPN"
  echo '{"connectionMode":"proxy"}' >"$work/home/.config/ZILVO VPN/desktop-next-settings.json"
  export HOME=$work/home
}

if [ "$mode" = startup ] || [ "$mode" = all ]; then
  fresh_home
  echo "== window start-up and memory (probe: $probe, client: $client)"
  python3 "$here/window_bench.py" startup "$probe" "$client" "${ZILVO_WINDOW_RUNS:-7}" \
    "${ZILVO_WINDOW_SETTLE:-3}"
fi

if [ "$mode" = screens ] || [ "$mode" = all ]; then
  fresh_home
  token=desktop-token-window-bench-01
  cat >"$work/state.json" <<JSON
{"accounts": [{"token": "$token"}], "loginCodes": [{"code": "246810", "token": "$token"}]}
JSON
  "$service" --state "$work/state.json" --ca-file "$work/ca.pem" >"$work/service.out" \
    2>"$work/service.log" &
  pids+=($!)
  for _ in $(seq 300); do grep -q '^port=' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
  export ZILVO_TEST_SERVICE_PORT=$(sed -n 's/^port=//p' "$work/service.out")
  export ZILVO_TEST_SERVICE_CA_FILE=$work/ca.pem
  driver_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  bus=()
  if command -v dbus-run-session >/dev/null; then bus=(dbus-run-session --); fi
  "${bus[@]}" WebKitWebDriver --port="$driver_port" >"$work/driver.log" 2>&1 &
  pids+=($!)
  echo "== screens at rest (client: $webdriver)"
  python3 "$here/window_bench.py" screens "http://127.0.0.1:$driver_port" "$webdriver" \
    "${ZILVO_SCREEN_SECONDS:-10}"
fi
