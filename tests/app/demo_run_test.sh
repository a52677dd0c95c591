#!/usr/bin/env bash
# The demo's start as scripts/run does it, with programs already built: the substitute service
# starts with the demo account, the printed code is the one it accepts, a fresh code printed once
# it is used signs in again, the client opens its window under a private X server and reaches
# the service, and on the way out the client's session
# (supervisor, core, WebKit) and the service end. The demo keeps to its own data folder (nothing
# of the home folder's client data is made), but a proxy backup in it survives from run to run.
# Without a display it says so before anything is set up or built; the page's packages are
# installed again only when they are missing or the lock file changed.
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
  for f in "$work/run.log" "$work/build/demo/service.log" "$work/bootstrap.log"; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 80 "$f"; }
  done
  exit 1
}

# Stand-ins for every tool that sets up or builds: each call is written down.
mkdir -p "$work/tools"
for tool in apt-get dpkg-query sudo npm cmake ninja node; do
  cat >"$work/tools/$tool" <<TOOL
#!/bin/sh
echo "$tool \$*" >>"$work/tools.log"
case "$tool" in
  dpkg-query) echo "install ok installed" ;;
  node) echo v0.test ;;
  npm) mkdir -p node_modules ;;
esac
TOOL
  chmod +x "$work/tools/$tool"
done
tools() { cat "$work/tools.log" 2>/dev/null; rm -f "$work/tools.log"; }

# No display: said at once, with what to do, and nothing set up or built.
set +e
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/tools:$PATH" ZILVO_RUN_DIR="$work/nodisplay" \
  "$root/scripts/run" >"$work/nodisplay.log" 2>&1
rc=$?
set -e
[ "$rc" -ne 0 ] || fail "scripts/run without a display ended with code 0"
grep -q "no display" "$work/nodisplay.log" && grep -q "xvfb-run" "$work/nodisplay.log" ||
  { cat "$work/nodisplay.log"; fail "scripts/run without a display did not say what to do"; }
[ -z "$(tools)" ] || fail "scripts/run set up or built before it found no display"
[ ! -e "$work/nodisplay" ] || fail "scripts/run made its build folder without a display"

# The page's packages: installed when missing or when the lock file changed, else left alone.
mkdir -p "$work/tree/scripts" "$work/tree/web"
cp "$root/scripts/bootstrap" "$work/tree/scripts/"
echo '{"name":"page","lockfileVersion":3}' >"$work/tree/web/package-lock.json"
bootstrap() { PATH="$work/tools:$PATH" "$work/tree/scripts/bootstrap" >>"$work/bootstrap.log" 2>&1; }
installs() { tools | grep -c '^npm ci' || true; }
bootstrap; [ "$(installs)" = 1 ] || fail "the first bootstrap did not install the page's packages"
bootstrap; [ "$(installs)" = 0 ] || fail "a second bootstrap installed the page's packages again"
echo '{"name":"page","lockfileVersion":3,"packages":{}}' >"$work/tree/web/package-lock.json"
bootstrap; [ "$(installs)" = 1 ] || fail "a changed lock file did not install the page's packages"
rm -rf "$work/tree/web/node_modules"
bootstrap; [ "$(installs)" = 1 ] || fail "missing packages were not installed"
bootstrap; [ "$(installs)" = 0 ] || fail "bootstrap installed the page's packages again"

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
# A used code gives way to a fresh one, printed in the terminal, which signs in again.
grep -q '^check: a fresh code signs in again$' "$work/run.log" || fail "no fresh code signed in"
fresh=$(sed -n 's/^code=//p' "$work/build/demo/run/service.out" | head -n 1)
[ -n "$fresh" ] && grep -q "^ *Следующий код для входа / Next sign-in code: *$fresh\$" "$work/run.log" ||
  fail "the fresh code was not printed in the terminal"

[ -e "$data/desktop-next-settings.json" ] || fail "the demo's data folder was not used"
[ ! -e "$HOME/.config/ZILVO VPN" ] || fail "the home folder's data folder was made"
[ ! -e "$HOME/.local/share/zilvo-vpn" ] || fail "the home folder's secret key folder was made"
[ "$(gsettings get org.gnome.system.proxy mode)" = "'auto'" ] || fail "the desktop proxy was not put back"
echo "ok"
