#!/usr/bin/env bash
# Starts the program with its embedded page on a private X server, in its own temporary home:
# it must stay up without a word on standard error (beyond the session bus's own chatter), and a
# second start must report the running instance and end with code 0.
set -euo pipefail
program=$1

# The instance guard is machine-wide; a private network namespace keeps it apart from other
# test runs and from a real instance. A process namespace of its own, where there is one, ends
# whatever the run started (the session bus, the web view's processes) with the script, and keeps
# the look for the web view's processes below to this run's few.
if [ -z "${ZILVO_WINDOW_TEST_ISOLATED:-}" ]; then
  export ZILVO_WINDOW_TEST_ISOLATED=1
  for flags in "-rn --pid --kill-child --mount-proc" -n -rn; do
    # shellcheck disable=SC2086
    if unshare $flags true 2>/dev/null; then exec unshare $flags "$0" "$@"; fi
  done
  echo "note: no private network namespace; the instance guard is shared" >&2
fi

work=$(mktemp -d)
xvfb_pid="" first_pid=""
cleanup() {
  [ -n "$first_pid" ] && kill "$first_pid" 2>/dev/null && wait "$first_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }

mkdir -p "$work/home" "$work/run"
chmod 700 "$work/run"
# Left behind by an earlier version or by someone else: the program's folders open to others, and
# a link at the tray icon's name to a file outside. Neither may stay so.
private_folders=("$work/run/zilvo-vpn" "$work/home/.local/share/zilvo-vpn" "$work/home/.cache/zilvo-vpn")
mkdir -p "${private_folders[@]}"
chmod 755 "${private_folders[@]}"
echo "the user's own" >"$work/outside"
ln -s "$work/outside" "$work/run/zilvo-vpn/zilvo-vpn-tray.png"
export DISPLAY=":$(cat "$work/display")" HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset APPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS GLIBC_TUNABLES JSC_useJIT \
  JSC_numberOfGCMarkers WEBKIT_DISABLE_DMABUF_RENDERER Malloc
# GTK and WebKit keep caches for the life of the process; only real faults matter here.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

bus=()
if command -v dbus-run-session >/dev/null; then bus=(dbus-run-session --); fi
"${bus[@]}" "$program" >"$work/first.out" 2>"$work/first.err" &
first_pid=$!

# Up for 5 s at least, and until it has written its tray icon, which a busy machine may take
# longer for (at most 30 s more).
icon="$work/run/zilvo-vpn/zilvo-vpn-tray.png"
sleep 5
for _ in $(seq 300); do
  kill -0 "$first_pid" 2>/dev/null || break
  if [ -f "$icon" ] && [ ! -L "$icon" ]; then break; fi
  sleep 0.1
done
# When each stage was reached, for a run that ends on the test's time limit.
echo "tray icon looked for until ${SECONDS} s"
if ! kill -0 "$first_pid" 2>/dev/null; then
  echo "the program ended early"; cat "$work/first.out" "$work/first.err"; exit 1
fi

[ "$(cat "$work/outside")" = "the user's own" ] || { echo "the tray icon was written through a link"; exit 1; }
[ -f "$icon" ] && [ ! -L "$icon" ] || { echo "no tray icon file of its own"; exit 1; }
for folder in "${private_folders[@]}"; do
  mode=$(stat -c %a "$folder")
  [ "$mode" = 700 ] || { echo "$folder is $mode, not private"; exit 1; }
done

# The web view's processes of this start (found by its home) hand large freed blocks back: they
# run with glibc's mmap threshold named, so it never rises. The page's script runs in the
# interpreter alone, without the compilers' memory, and frames come over in shared memory, not
# DMA-BUF. WebKit may still be starting them: looked for again, for at most 15 s, until one look
# finds both.
web_processes=0
for _ in $(seq 150); do
  web_processes=0
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}; pid=${pid%/environ}
    # The name first, read without starting a process: a busy machine has many to pass over.
    read -r name <"/proc/$pid/comm" 2>/dev/null || continue
    case "$name" in WebKitWebProces* | WebKitNetworkP*) ;; *) continue ;; esac
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    case "$exe" in */WebKitWebProcess | */WebKitNetworkProcess) ;; *) continue ;; esac
    vars=$(tr '\0' '\n' <"$environ" 2>/dev/null) || continue
    grep -qx "HOME=$work/home" <<<"$vars" || continue
    web_processes=$((web_processes + 1))
    for expected in GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072 JSC_useJIT=0 \
      JSC_numberOfGCMarkers=1 Malloc=1 WEBKIT_DISABLE_DMABUF_RENDERER=1; do
      grep -qxF "$expected" <<<"$vars" ||
        { echo "$exe runs without $expected: $(grep "^${expected%%=*}=" <<<"$vars")"; exit 1; }
    done
  done
  [ "$web_processes" -lt 2 ] || break
  sleep 0.1
done
echo "web view's processes looked for until ${SECONDS} s"
[ "$web_processes" -ge 2 ] || { echo "found $web_processes of the web view's processes, not its web and network process"; exit 1; }

# libcurl and the dozen libraries it needs are loaded on first use, off the start's path.
if ldd "$program" | grep -q 'libcurl'; then
  echo "the program links libcurl"; exit 1
fi

set +e
timeout 60 "$program" >"$work/second.out" 2>"$work/second.err"
rc=$?
set -e
[ "$rc" -ne 124 ] || { echo "the second start did not end within 60 s"; exit 1; }
if [ "$rc" -ne 0 ] || [ "$(cat "$work/second.err")" != "ZILVO VPN is already running" ]; then
  echo "second start: code $rc"; cat "$work/second.out" "$work/second.err"; exit 1
fi
kill -0 "$first_pid" || { echo "the first instance ended"; exit 1; }

errors=$(grep -v -E '^(dbus-daemon|dbus)\[[0-9]+\]|SpiRegistry daemon is running' "$work/first.err" || true)
if [ -n "$errors" ]; then
  echo "unexpected output on standard error:"; echo "$errors"; exit 1
fi
echo "ok"
