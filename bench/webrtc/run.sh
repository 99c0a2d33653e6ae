#!/usr/bin/env bash
# One 256 MiB transfer each: sender -> CLI receiver and sender -> headless Chromium through the page
# (as a local Chrome receiver, which the sender paces, and as one that is not local), next to
# Chromium -> Chromium (two peer connections in one page) in the same run; prints the ratios.
# Runs in a loopback-only network namespace. Needs QVN_BUILD_DIR (qvn, qvn_webrtc_share_host),
# node with tests/browser/node_modules (playwright-core) and /usr/bin/chromium.
# BENCH_MIB changes the size, BENCH_PAIRS the rounds (default 3); BENCH_PERF=<file> records the sender
# with perf during the CLI run.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
exec "$root/tests/loopback-only.sh" /usr/bin/python3 "$here/transfer_bench.py" \
  "$build/qvn_webrtc_share_host" "$build/qvn" "$root" "${BENCH_MIB:-256}"
