#!/usr/bin/env bash
# Push upload of a 2 GiB file to qvn-service on loopback against curl -T of the same chunks to the
# service's raw PUT endpoints (same concurrency), the uploader's peak RSS against its bound
# (queue capacity + workers) x chunk size, and an encrypted push against the plain one. The three
# are measured in interleaved rounds (UPLOAD_BENCH_ROUNDS, default 3) and their medians compared.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
QVN_BINARY_DIR="$build" QVN_SOURCE_ROOT="$root" QVN_BIN="${QVN_BIN:-$build/qvn}" \
  exec /usr/bin/python3 "$root/bench/upload/upload_bench.py" "$@"
