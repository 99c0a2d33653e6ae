#!/usr/bin/env bash
# Builds the project and runs every bench/<subsystem>/run.sh. Each prints its figure, the peer's
# figure from the same run, and the ratio. Not part of CI.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null && cmake --build "$build" || exit 1
status=0
for script in "$root"/bench/*/run.sh; do
  [ -f "$script" ] || continue
  echo "== ${script#$root/}"
  QVN_BUILD_DIR="$build" QVN_BIN="$build/qvn" bash "$script" || status=1
done
exit $status
