#!/usr/bin/env bash
# Sets up everything, builds qvn and runs the main job on a local default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
./build/qvn --version
./build/qvn --help
