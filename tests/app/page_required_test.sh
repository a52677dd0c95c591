#!/usr/bin/env bash
# A program without its page opens an empty window, so neither a tree without the page's packages
# nor a page output without its document and script may get as far as a program.
# Usage: page_required_test.sh SOURCE_DIR
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# Runs the command, which must fail and name the missing page and the way to build it.
expect_refusal() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "$what: succeeded"
    status=1
  elif ! tr -s ' \n' ' ' <"$work/out" | grep -q "the page is not built: .* run scripts/bootstrap"; then
    echo "$what: failed without naming the page"
    cat "$work/out"
    status=1
  fi
}

embed() {
  cmake -DDIST="$1" -DOUT="$work/assets.cpp" -DWORK="$work/assets" -DBROTLI=brotli \
    -P "$root/cmake/embed_web_assets.cmake"
}
mkdir -p "$work/empty" "$work/no-script/assets"
echo '<!doctype html>' >"$work/no-script/index.html"
echo 'body {}' >"$work/no-script/assets/index.css"
expect_refusal "embedding a missing output" embed "$work/missing"
expect_refusal "embedding an empty output" embed "$work/empty"
expect_refusal "embedding an output without a script" embed "$work/no-script"

# A copy of the sources as a fresh checkout has them, before `npm ci`.
copy=$work/source
mkdir -p "$copy/web"
cp -r "$root/CMakeLists.txt" "$root/cmake" "$root/src" "$root/tests" "$root/bench" "$copy/"
for entry in "$root"/web/*; do
  case $(basename "$entry") in
    node_modules | dist | test-results) ;;
    *) cp -r "$entry" "$copy/web/" ;;
  esac
done
expect_refusal "configuring without web/node_modules" \
  cmake -S "$copy" -B "$work/build" -G Ninja -DZILVO_BENCH=OFF

exit $status
