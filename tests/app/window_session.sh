# Sourced by the whole-window tests: a private session for the real program, driven by WebDriver.
# Each run gets a network of its own (the local proxy's fixed port, the supervisor's machine-wide
# name and the instance guard stay apart from everything else on the machine), its own X server,
# HOME, runtime and temporary folders, a settings backend in a file under that HOME (the host's
# desktop is never touched), the substitute service and a WebDriver server.
#
# It also runs in a process namespace of its own, the test script being its first process: at
# the end every process the session started (the WebDriver server, its session bus, the
# accessibility services and web processes they start, the program) is ended, and the test
# fails if one outlived that. Should the script itself be killed, the kernel ends them all.
#
# The caller sets `program` and `service` (and may set `session_state`, the service's state file's
# text, and `session_offline`), then calls: session_isolate "$0" "$@"; session_start.
# Afterwards: $work, $port (the service), $driver_port, $token, and fail / running_program.

session_isolate() {
  if [ -z "${ZILVO_WINDOW_TEST_ISOLATED:-}" ]; then
    # The mark every process of this session inherits, for the check below.
    export ZILVO_WINDOW_TEST_ISOLATED="session-$$-$RANDOM$RANDOM"
    local flags=(-rn --pid --kill-child --mount-proc) rc
    if ! command -v unshare >/dev/null || ! unshare "${flags[@]}" true 2>/dev/null; then
      echo "skipped: no private network and process namespaces here"; exit 77
    fi
    set +e
    unshare "${flags[@]}" "$@"
    rc=$?
    session_outlived || rc=1
    exit "$rc"
  fi
}

# Fails when a process of the session that just ended is still running, outside its namespace
# too (bounded: the kernel ends what was left in the namespace when its first process ends).
session_outlived() {
  local environ left
  for _ in $(seq 50); do
    left=()
    for environ in /proc/[0-9]*/environ; do
      { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "ZILVO_WINDOW_TEST_ISOLATED=$ZILVO_WINDOW_TEST_ISOLATED" &&
        left+=("${environ%/environ}")
    done
    [ "${#left[@]}" -eq 0 ] && return 0
    sleep 0.1
  done
  echo "FAILED: processes outlived the session:"
  for environ in "${left[@]}"; do echo "  ${environ#/proc/} $({ tr '\0' ' ' <"$environ/cmdline"; } 2>/dev/null)"; done
  return 1
}

session_require() {
  local tool
  for tool in Xvfb WebKitWebDriver gsettings ip; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is missing"; exit 77; }
  done
}

# The live processes of this session's process namespace other than the script itself, in
# $others (read without starting a process, which would count itself).
session_others() {
  others=()
  local entry pid rest state
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] && continue
    read -r rest <"$entry/stat" 2>/dev/null || continue
    rest=${rest##*) }
    state=${rest%% *}
    [ "$state" = Z ] && continue
    others+=("$pid")
  done
}

# Sends a signal to every other process of the session; waits (bounded) until none is left.
session_end_all() {
  local signal=$1 pid
  session_others
  for pid in "${others[@]}"; do kill "-$signal" "$pid" 2>/dev/null; done
  for _ in $(seq 50); do
    session_others
    [ "${#others[@]}" -eq 0 ] && return 0
    sleep 0.1
  done
  return 1
}

pids=()
session_cleanup() {
  local rc=$? pid
  set +e
  # A failed run may leave the program behind; it goes first, so nothing writes to $work.
  for pid in $(session_program_pids); do kill -9 "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  # Then whatever those started in turn (the WebDriver server's session bus, the accessibility
  # services, web processes): every other process of the namespace.
  if ! session_end_all TERM && ! session_end_all KILL; then
    echo "FAILED: processes of the session would not end: ${others[*]}"
    if [ "$rc" -eq 0 ] || [ "$rc" -eq 77 ]; then rc=1; fi
  fi
  [ -z "${work:-}" ] || rm -rf "$work"
  exit "$rc"
}

fail() {
  echo "FAILED: $*"
  local f
  for f in "$work"/*.log; do echo "--- $f"; tail -n 80 "$f"; done
  exit 1
}

# The processes of this session that run the program (client or supervisor) or the core.
session_program_pids() {
  local exe target own core_exe
  own=$(readlink -f "$program")
  core_exe=$(readlink -f "${core:-$program}")
  for exe in /proc/[0-9]*/exe; do
    target=$(readlink "$exe" 2>/dev/null) || continue
    [ "$target" = "$own" ] || [ "$target" = "$core_exe" ] || continue
    tr '\0' '\n' <"${exe%/exe}/environ" 2>/dev/null | grep -qx "HOME=$work/home" || continue
    [ "$(awk '{print $3}' "${exe%/exe}/stat" 2>/dev/null)" = Z ] && continue
    local pid=${exe#/proc/}
    echo "${pid%/exe}"
  done
}

# Whether a process of the program still runs in this session.
running_program() {
  [ -n "$(session_program_pids)" ]
}

session_start() {
  session_require
  ip link set lo up
  # A route out, as a computer on a network has.
  ip route add default dev lo

  work=$(mktemp -d)
  trap session_cleanup EXIT

  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"

  token=desktop-token-webdriver-0001
  if [ -n "${session_state:-}" ]; then
    printf '%s\n' "$session_state" >"$work/state.json"
  else
    cat >"$work/state.json" <<JSON
{"accounts": [{"token": "$token"}], "loginCodes": [{"code": "246810", "token": "$token"}]}
JSON
  fi
  # With session_offline set, the service is out of reach while $work/offline exists.
  local offline=()
  [ -z "${session_offline:-}" ] || offline=(--offline-while "$work/offline")
  "$service" --state "$work/state.json" --ca-file "$work/ca.pem" --requests "$work/requests.jsonl" \
    "${offline[@]}" >"$work/service.out" 2>"$work/service.log" &
  pids+=($!)
  for _ in $(seq 300); do grep -q '^port=' "$work/service.out" 2>/dev/null && break; sleep 0.1; done
  port=$(sed -n 's/^port=//p' "$work/service.out")
  [ -n "$port" ] || fail "the substitute service did not start"

  mkdir -p "$work/home/.config/ZILVO VPN" "$work/run" "$work/tmp"
  chmod 700 "$work/run"
  echo '{"connectionMode":"proxy"}' >"$work/home/.config/ZILVO VPN/desktop-next-settings.json"
  export DISPLAY=":$(cat "$work/display")" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
  export TMPDIR="$work/tmp"
  # The steps' shared module is imported from the source tree, which stays as it is.
  export PYTHONDONTWRITEBYTECODE=1
  unset APPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS
  export GSETTINGS_BACKEND=keyfile
  export ZILVO_TEST_SERVICE_PORT=$port ZILVO_TEST_SERVICE_CA_FILE=$work/ca.pem
  # GTK and WebKit keep caches for the life of the process; only real faults matter here.
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

  driver_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local bus=()
  if command -v dbus-run-session >/dev/null; then bus=(dbus-run-session --); fi
  # The program's own output (the client's standard error) lands in the driver's log.
  # A caller may set driver_prefix (a command that runs the rest) to run the driver and the
  # program with fewer rights.
  ${driver_prefix[@]+"${driver_prefix[@]}"} "${bus[@]}" WebKitWebDriver --port="$driver_port" \
    >"$work/driver.log" 2>&1 &
  pids+=($!)
}

# Waits (bounded) until no process of the program is left in this session.
wait_program_gone() {
  for _ in $(seq 600); do running_program || return 0; sleep 0.1; done
  return 1
}
