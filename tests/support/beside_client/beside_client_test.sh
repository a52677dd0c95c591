#!/bin/bash
# The tests that start an engine, a lease check or a core supervisor, run while the product's own
# guard names are held, as a client running on the same machine holds them: each must pass with
# a guard of its own. The run has a network namespace of its own, so the names held here are not
# the machine's and a real client beside this test is not disturbed either.
#
#   beside_client_test.sh ZILVO_TESTS PLATFORM_HELPER
set -u

if [ -z "${ZILVO_BESIDE_CLIENT_ISOLATED:-}" ]; then
  export ZILVO_BESIDE_CLIENT_ISOLATED=1
  if command -v unshare >/dev/null && unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$@"
  fi
  echo "skipped: no private network namespace here"; exit 77
fi

tests=$1 helper=$2
ip link set lo up || exit 1
work=$(mktemp -d)
holders=()
cleanup() {
  local pid
  for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The client's names, each held by a helper until this script ends.
n=0
for name in 'Global\ZILVO VPN Desktop' 'Global\ZILVO VPN Core Supervisor'; do
  n=$((n + 1))
  mkfifo "$work/in$n"
  "$helper" hold "$name" <"$work/in$n" >"$work/held$n" &
  holders+=($!)
  exec {fd}>"$work/in$n"
  for _ in $(seq 100); do [ -s "$work/held$n" ] && break; sleep 0.1; done
  [ "$(cat "$work/held$n")" = held ] || { echo "FAILED: could not hold $name"; exit 1; }
  # As a real client would: a second taker of the name is refused.
  refused=$("$helper" hold "$name" </dev/null)
  [ "$refused" = "ZILVO VPN is already running" ] || { echo "FAILED: $name not held: $refused"; exit 1; }
done

# Every suite that builds an engine (connect, disconnect, repair, lease, quit, start-up) or starts
# a supervisor, each in a program of its own as ctest runs them.
suites=(ConnectTest ConnectBudgetTest ConnectivityMonitor ConnectivityMonitorOnCore EngineOperations
  LeaseCheck Quit StartupTask UpdateHooks RepairCommands 'EngineCore*' '*EngineCoreFailure'
  CoreProcessTest '*EarlyExit' SupervisorTest '*SupervisorRefusal' 'VpnCommands*' 'VpnCore*')
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
printf '%s\n' "${suites[@]}" | xargs -P 3 -I{} sh -c '
  log="$2/suite-$(printf %s "$1" | tr "/*" "__").log"
  "$0" --gtest_filter="$1.*" >"$log" 2>&1 || { echo "$1" >>"$2/failed"; }
  grep -q "^\[  PASSED  \] [1-9]" "$log" && echo "$1" >>"$2/ran"' "$tests" {} "$work"

if [ -s "$work/failed" ]; then
  while read -r suite; do
    echo "FAILED beside a running client: $suite"
    grep -hE "FAILED|already running" "$work/suite-$(printf %s "$suite" | tr "/*" "__").log" | head -n 20
  done <"$work/failed"
  exit 1
fi
[ -s "$work/ran" ] || { echo "FAILED: no suite ran"; exit 1; }
echo "passed beside a running client: $(wc -l <"$work/ran") suites"
