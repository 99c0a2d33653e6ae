#!/usr/bin/env bash
# Sets up everything and runs the whole test suite: unit tests under ASan+UBSan, then every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

if [ "$(id -u)" = 0 ]; then
  bash scripts/install-deps.sh
fi
# The Node packages the tests drive: browsers, an independent token implementation, and
# localtunnel's client.
for dir in tests/browser tests/crypto/paseto-interop tests/addons/tunnels/localtunnel; do
  if [ -f "$dir/package.json" ]; then
    (cd "$dir" && npm install --no-audit --no-fund --loglevel=error)
  fi
done

jobs="$(nproc)"

# Sanitizer pass over the unit tests.
cmake -S . -B build-asan -G Ninja -DQVN_COMPILE_JOBS=0 -DQVN_LINK_JOBS=4 -DQVN_SANITIZE=ON -DQVN_BUILD_BENCH=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS="suppressions=$root/tests/lsan.supp" UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure

# The full suite on the normal build; its summary closes the run.
cmake -S . -B build -G Ninja -DQVN_COMPILE_JOBS=0 -DQVN_LINK_JOBS=4 >/dev/null
cmake --build build -j "$jobs"
ctest --test-dir build -j "$jobs" --output-on-failure
