#!/usr/bin/env bash
# 200 concurrent signed requests against qvn-service on loopback: throughput, p99 latency, peak RSS.
# Prints figures only; the client is Python, so its own cost is part of the latency.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
QVN_BINARY_DIR="$build" QVN_SOURCE_ROOT="$root" exec /usr/bin/python3 "$root/bench/service/load.py" "$@"
