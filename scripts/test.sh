#!/usr/bin/env bash
# Installs what is missing, builds Kavira and runs every test: the whole suite,
# the unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the fuzz targets for a bounded time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
"$root/scripts/install-deps.sh"

status=0
echo "== build and test"
"$root/scripts/build.sh" "$root/build"
(cd "$root/build" && ctest --output-on-failure --parallel "$jobs") || status=1

echo "== unit tests under ASan + UBSan"
"$root/scripts/build.sh" "$root/build-asan" -DKAVIRA_SANITIZE=ON -DKAVIRA_BENCHMARKS=OFF
(cd "$root/build-asan" && ASAN_OPTIONS=detect_leaks=0 ctest --output-on-failure -L unit --parallel "$jobs") || status=1

if [ -x "$root/scripts/fuzz.sh" ]; then
  echo "== fuzzing"
  "$root/scripts/fuzz.sh" || status=1
fi
exit $status
