#!/usr/bin/env bash
# The demo's start as scripts/run does it, with programs already built: the substitute service
# starts with the demo account, the printed code is the one it accepts, the client opens its
# window under a private X server and reaches the service, and on the way out the client's session
# (supervisor, core, WebKit) and the service end. The demo keeps to its own data folder (nothing
# of the home folder's client data is made), but a proxy backup in it survives from run to run.
#
#   demo_run_test.sh <client that reaches the substitute service> <zilvo-test-service>
set -euo pipefail
client=$1 service=$2
root=$(cd "$(dirname "$0")/../.." && pwd)

# A network of its own: the instance guard and the service's port stay apart from the machine's.
if [ -z "${ZILVO_DEMO_TEST_ISOLATED:-}" ]; then
  export ZILVO_DEMO_TEST_ISOLATED=1
  if unshare -rn true 2>/dev/null; then exec unshare -rn "$0" "$@"; fi
  echo "skipped: no private network namespace here"; exit 77
fi
command -v Xvfb >/dev/null || { echo "skipped: Xvfb is missing"; exit 77; }
ip link set lo up
ip route add default dev lo

work=$(mktemp -d)
xvfb=''
cleanup() {
  [ -z "$xvfb" ] || kill "$xvfb" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for f in "$work/run.log" "$work/build/demo/service.log"; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 80 "$f"; }
  done
  exit 1
}

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || fail "Xvfb did not start"

mkdir -p "$work/home" "$work/xdg"
chmod 700 "$work/xdg"
export DISPLAY=":$(cat "$work/display")" HOME="$work/home" XDG_RUNTIME_DIR="$work/xdg"
unset APPDATA XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export GSETTINGS_BACKEND=keyfile
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1

# What a demo killed while connected leaves behind: the desktop on the local proxy and the backup
# of the settings before it. The next run keeps the backup, so its client puts them back.
data="$work/build/demo/appdata/ZILVO VPN"
mkdir -p -m 700 "$data"
echo '{"mode":"'"'auto'"'"}' >"$data/proxy-state.json"
gsettings set org.gnome.system.proxy mode manual

ZILVO_RUN_DIR=$work/build ZILVO_DEMO_CLIENT=$client ZILVO_DEMO_SERVICE=$service \
  "$root/scripts/run" --check >"$work/run.log" 2>&1 || fail "scripts/run --check"
cat "$work/run.log"

printed=$(sed -n 's/^ *Код для входа \/ Sign-in code: *\([0-9]\{6\}\)$/\1/p' "$work/run.log")
[ -n "$printed" ] || fail "no six-digit sign-in code printed"
python3 - "$work/build/demo/run/state.json" "$printed" <<'PY' || fail "the printed code is not the account's"
import json, sys
state = json.load(open(sys.argv[1]))
sys.exit(0 if [c["code"] for c in state["loginCodes"]] == [sys.argv[2]] else 1)
PY
grep -q '^check: the code signs in$' "$work/run.log" || fail "the code was not checked"

[ -e "$data/desktop-next-settings.json" ] || fail "the demo's data folder was not used"
[ ! -e "$HOME/.config/ZILVO VPN" ] || fail "the home folder's data folder was made"
[ ! -e "$HOME/.local/share/zilvo-vpn" ] || fail "the home folder's secret key folder was made"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'auto'" ] || fail "the desktop proxy was not put back"
echo "ok"
