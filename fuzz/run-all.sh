#!/usr/bin/env bash
# Builds every fuzz target with clang's libFuzzer and runs each for SECONDS (default 60).
# Usage: fuzz/run-all.sh [SECONDS [FILTER]]; FILTER keeps the targets whose name contains it.
set -euo pipefail
seconds="${1:-60}"
filter="${2:-}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQVN_BUILD_FUZZ=ON -DQVN_BUILD_TESTS=OFF \
  -DQVN_BUILD_BENCH=OFF -DQVN_WITH_WEBRTC=OFF >/dev/null
targets=$(cd "$root/fuzz" && ls *.cpp 2>/dev/null | sed 's/\.cpp$//; s/^/fuzz_/' | grep -F -- "$filter" || true)
[ -n "$targets" ] || { echo "no fuzz targets${filter:+ matching $filter}"; exit 0; }
cmake --build "$build" --target $targets
status=0
for t in $targets; do
  corpus="$build/corpus/$t"; mkdir -p "$corpus"
  seeds="$root/fuzz/corpus/${t#fuzz_}"
  echo "== $t for ${seconds}s"
  "$build/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 "$corpus" $( [ -d "$seeds" ] && echo "$seeds" ) || status=1
done
exit $status
