#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 in their own build folder and runs
# each for a bounded time: fuzz.sh [seconds per target] (default 60).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${KAVIRA_FUZZ_BUILD:-"$root/build-fuzz"}
seconds=${1:-${KAVIRA_FUZZ_SECONDS:-60}}
targets=(fuzz_sip_parse fuzz_sip_handle)

cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DKAVIRA_FUZZ=ON -DKAVIRA_TESTS=OFF -DKAVIRA_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
cmake --build "$dir" --parallel 2 --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  corpus="$dir/corpus/$target"
  mkdir -p "$corpus"
  echo "== $target for ${seconds}s"
  (cd "$dir" && ASAN_OPTIONS=detect_leaks=0 "./fuzz/$target" -max_total_time="$seconds" -max_len=65536 \
     -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "$root/fuzz/corpus/sip") || status=1
done
exit $status
