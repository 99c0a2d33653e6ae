#!/usr/bin/env bash
# 200 concurrent signed requests against qvn-service on loopback: throughput, p99 latency, peak RSS,
# and the time from a console login of the real qvn to its first signed request. Then an uploaded
# item (BENCH_SIZE_MIB, default 2048) downloaded from the service and from nginx serving the same
# file, in interleaved pairs, with the service's RSS (download.py); then the aggregate throughput of
# 1, 2 and 4 instances on one PostgreSQL database, for signed requests and for chunk uploads into
# a shared directory and into an S3-compatible store (instances.py).
# Prints figures only; the client is Python, so its own cost is part of the latency.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
# The test client signs with the PASETO library installed by npm; without it there is nothing to measure.
if [ ! -d "$root/tests/crypto/paseto-interop/node_modules" ]; then
  echo "bench/service: skipped: tests/crypto/paseto-interop/node_modules is missing (npm install there, as scripts/test.sh does)"
  exit 0
fi
QVN_BINARY_DIR="$build" QVN_SOURCE_ROOT="$root" /usr/bin/python3 "$root/bench/service/load.py" "$@"
QVN_BINARY_DIR="$build" QVN_SOURCE_ROOT="$root" /usr/bin/python3 "$root/bench/service/download.py"
# Several instances on one PostgreSQL database against one on SQLite (skips without PostgreSQL):
# signed GETs, then chunk uploads into one shared items directory.
QVN_BINARY_DIR="$build" QVN_SOURCE_ROOT="$root" /usr/bin/python3 "$root/bench/service/instances.py" gets
QVN_BINARY_DIR="$build" QVN_SOURCE_ROOT="$root" /usr/bin/python3 "$root/bench/service/instances.py" uploads
# The same with the items in S3 (a RADOS Gateway per configuration, loopback only; skips without radosgw):
# whole uploads, the parts straight to the store, the commit's read-back on the instances.
QVN_BINARY_DIR="$build" QVN_SOURCE_ROOT="$root" exec "$root/tests/loopback-only.sh" /usr/bin/python3 \
  "$root/bench/service/instances.py" uploads-s3
