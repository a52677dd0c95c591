#!/usr/bin/env bash
# The program proper cannot be pointed at the substitute service: it holds neither the names of
# the environment variables that do it nor the address that stands in for the demo servers. A
# copy built to reach the service must hold them all, or this check finds nothing anywhere.
#
#   demo_production_test.sh <zilvo-vpn> [<zilvo-vpn-webdriver>]
set -euo pipefail
program=$1 routed=${2:-}
marks=(ZILVO_TEST_SERVICE_PORT ZILVO_TEST_SERVICE_CA_FILE 198.51.100.7 route_to_test_service)

status=0
for mark in "${marks[@]}"; do
  if grep -q -a -F -- "$mark" "$program"; then
    echo "FAILED: $program holds \"$mark\""; status=1
  fi
  if [ -n "$routed" ] && ! grep -q -a -F -- "$mark" "$routed"; then
    echo "FAILED: the check does not find \"$mark\" in $routed"; status=1
  fi
done
[ "$status" -ne 0 ] || echo "ok"
exit "$status"
