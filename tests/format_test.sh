#!/usr/bin/env bash
# Every C++ file of the tree is laid out as .clang-format says; prints the files that are not.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
mapfile -d '' files < <(find src tests bench fuzz \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) -print0 | sort -z)
if ! report=$(clang-format --dry-run --Werror "${files[@]}" 2>&1); then
  echo "not formatted (clang-format -i):" >&2
  grep -oE '^[^:]+\.(cpp|hpp|h):' <<<"$report" | sort -u | tr -d ':' >&2 || echo "$report" >&2
  exit 1
fi
