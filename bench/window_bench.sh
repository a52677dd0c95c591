#!/usr/bin/env bash
# The window's figures under a private X server: start-up and memory beside the WebKitGTK probe
# (bare, and with the client's web process settings), and the CPU of every screen at rest beside
# its floor (the probe making the screen's visible changes), driven through WebDriver against the
# substitute service and the fake core, all inside a network namespace of its own.
#
#   bench/window_bench.sh <build-dir> [startup|screens|idle|kill|all]
#
# ZILVO_WINDOW_RUNS (default 7), ZILVO_WINDOW_SETTLE (seconds after start before the memory is
# read, default 3), ZILVO_SCREEN_SECONDS (each screen's measuring window, default 10),
# ZILVO_SCREEN_MOTION (full, reduced or both, default both: the screens with the desktop's
# animations on, off, or one run of each),
# ZILVO_IDLE_SECONDS and ZILVO_IDLE_SETTLE (idle's window and the wait before it, default 60
# and 10), ZILVO_KILL_ROUNDS (default 5), ZILVO_KILL_LOAD (busy loops beside the loaded kills,
# default 8) and ZILVO_BENCH_CORES (the CPUs of the kill runs, default the first two this
# process may use) tune it;
# ZILVO_BENCH_CLIENT and ZILVO_BENCH_WEBDRIVER name other builds of the two client programs (the
# start-up's default is the program itself, timed through the preloaded first_answer.so).
# Needs Xvfb, WebKitWebDriver, unshare -rn; exits 77 where one is missing.
set -euo pipefail
build=$(cd "$1" && pwd) mode=${2:-all}
here=$(cd "$(dirname "$0")" && pwd)
probe=$build/window_probe
client=${ZILVO_BENCH_CLIENT:-$build/zilvo-vpn}
export ZILVO_BENCH_FIRST_ANSWER=$build/first_answer.so
webdriver=${ZILVO_BENCH_WEBDRIVER:-$build/tests/support/fake_core/resources/zilvo-vpn-webdriver}
service=$build/tests/support/test_service/zilvo-test-service

needs=(Xvfb python3 unshare ip)
[ "$mode" = startup ] || needs+=(WebKitWebDriver)
for tool in "${needs[@]}"; do
  command -v "$tool" >/dev/null || { echo "window benches skipped: $tool is missing"; exit 77; }
done
if [ -z "${ZILVO_WINDOW_BENCH_ISOLATED:-}" ]; then
  # Processes of their own too: whatever a session starts (bus daemons, the tray host, the
  # driver and its browsers) ends with this script.
  isolate=(-n --pid --kill-child --mount-proc)
  # A user namespace of its own unless already root: inside one the kernel's switch counters of
  # the processes measured are refused (they count in the kernel, which only a privileged reader
  # may watch), and the bench shows "n/a" for them.
  [ "$(id -u)" -eq 0 ] || isolate=(-r "${isolate[@]}")
  unshare "${isolate[@]}" true 2>/dev/null ||
    { echo "window benches skipped: no private network and process namespaces (unshare)"; exit 77; }
  export ZILVO_WINDOW_BENCH_ISOLATED=1
  exec unshare "${isolate[@]}" "$0" "$@"
fi
# A sanitizer build's programs: GTK and WebKit keep caches for the life of the process.
# The start-up's preloaded library comes before a sanitizer's runtime.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:verify_asan_link_order=0 PYTHONDONTWRITEBYTECODE=1
ip link set lo up
ip route add default dev lo

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}" "${xvfb_pid:-}"; do [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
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
  # Both programs on one session bus, as on a desktop. Without one, the client's tray starts a bus
  # of its own through the X server (dbus-launch), which outlives it: later starts of either
  # program then meet it in GTK's start-up, and now and then one waits there a minute for the X
  # server. What the bus and the services it starts print goes to a log.
  bus=()
  if command -v dbus-run-session >/dev/null; then
    bus=(dbus-run-session --)
  fi
  "${bus[@]}" sh -c 'exec "$@" >&3 2>&4' sh python3 "$here/window_bench.py" startup "$probe" \
    "$client" "${ZILVO_WINDOW_RUNS:-7}" "${ZILVO_WINDOW_SETTLE:-3}" 3>&1 4>&2 >"$work/bus.log" 2>&1
fi

# The substitute service with one account and its sign-in code, and a WebDriver server; each
# mode gets its own, on an empty data folder. `$@` goes before the driver (e.g. taskset).
service_and_driver() {
  fresh_home
  token=desktop-token-window-bench-01
  cat >"$work/state.json" <<JSON
{"accounts": [{"token": "$token"}], "loginCodes": [{"code": "246810", "token": "$token"}]}
JSON
  # Connections kept for the next request, as the real service keeps them: otherwise every
  # sign-in status poll would pay a TLS handshake the client does not pay against the service.
  "$service" --state "$work/state.json" --ca-file "$work/ca.pem" --keep-connections \
    >"$work/service.out" 2>"$work/service.log" &
  pids+=($!)
  for _ in $(seq 300); do grep -q '^port=' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
  export ZILVO_TEST_SERVICE_PORT=$(sed -n 's/^port=//p' "$work/service.out")
  export ZILVO_TEST_SERVICE_CA_FILE=$work/ca.pem
  driver_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  # A desktop with a tray, so "Свернуть в трей" hides the window as it does for most users
  # (without one the window is only minimised and the page never becomes hidden).
  local bus=()
  if command -v dbus-run-session >/dev/null; then
    bus=(dbus-run-session --)
    if /usr/bin/python3 -c "from gi.repository import Gio" 2>/dev/null; then
      bus+=(/usr/bin/python3 "$here/../tests/app/tray_host.py" "$work/tray-items" --)
      export ZILVO_BENCH_TRAY_ITEMS=$work/tray-items
    fi
  fi
  "$@" "${bus[@]}" WebKitWebDriver --port="$driver_port" >"$work/driver.log" 2>&1 &
  pids+=($!)
}

# A process and everything under it, found before any of it ends: a child whose parent has gone
# is no longer under it.
tree_of() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree_of "$child"; done
}

# Whether a process still runs (an ended one this shell has not yet reaped does not).
running() {
  [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

# Ends the previous mode's service and driver, and waits until every process under them has
# gone: the driver and its bus daemons outlived their mode otherwise, and a client still shutting
# down holds the interface's machine-wide guard, which would send the next mode's client away.
end_service_and_driver() {
  local all=() pid left
  for pid in "${pids[@]}"; do all+=($(tree_of "$pid")); done
  [ ${#all[@]} -eq 0 ] || kill "${all[@]}" 2>/dev/null || true
  for _ in $(seq 300); do
    left=0
    for pid in "${all[@]}"; do running "$pid" && left=1; done
    [ $left -eq 1 ] || break
    sleep 0.1
  done
  [ ${#all[@]} -eq 0 ] || kill -9 "${all[@]}" 2>/dev/null || true
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  pids=()
}

# One of the driven runs; where it fails, the WebDriver server's log, which also holds the
# client's own output, says why (a session that would not start said nothing).
driven() {
  "$@" && return
  local status=$?
  echo "-- the run failed; the last lines of the WebDriver server's log, with the client's output:"
  tail -n 40 "$work/driver.log" 2>/dev/null || true
  echo "-- what still ran, and where each process waited:"
  ps -eo pid,ppid,stat,etimes,wchan:24,args 2>/dev/null | cut -c1-200 || true
  return $status
}

if [ "$mode" = screens ] || [ "$mode" = all ]; then
  case "${ZILVO_SCREEN_MOTION:-both}" in
    full) motions=(full) ;;
    reduced) motions=(reduced) ;;
    *) motions=(full reduced) ;;
  esac
  for motion in "${motions[@]}"; do
    service_and_driver
    echo "== screens at rest, $motion motion, each beside its floor (client: $webdriver)"
    driven python3 "$here/window_bench.py" screens "http://127.0.0.1:$driver_port" "$webdriver" \
      "${ZILVO_SCREEN_SECONDS:-10}" "$probe" "$motion"
    end_service_and_driver
  done
fi

if [ "$mode" = idle ] || [ "$mode" = all ]; then
  service_and_driver
  echo "== idle, connected, window hidden (client: $webdriver)"
  driven python3 "$here/window_bench.py" idle "http://127.0.0.1:$driver_port" "$webdriver" \
    "${ZILVO_IDLE_SECONDS:-60}" "${ZILVO_IDLE_SETTLE:-10}" "$probe"
  end_service_and_driver
fi

# The kill runs on two CPUs only (ZILVO_BENCH_CORES), the client and its busy neighbours alike.
if [ "$mode" = kill ] || [ "$mode" = all ]; then
  cores=${ZILVO_BENCH_CORES:-$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')}
  service_and_driver taskset -c "$cores"
  echo "== kill -9 of the connected client on CPUs $cores (client: $webdriver)"
  driven taskset -c "$cores" python3 "$here/window_bench.py" kill "http://127.0.0.1:$driver_port" \
    "$webdriver" "${ZILVO_KILL_ROUNDS:-5}" "${ZILVO_KILL_LOAD:-8}"
  end_service_and_driver
fi
