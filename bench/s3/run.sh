#!/usr/bin/env bash
# Push upload of one file with the real qvn: to an S3-compatible store (a one-node RADOS Gateway)
# through qvn-service's pre-signed part URLs, against the same upload through the service's own
# chunk endpoint (local storage, raw PUT), and against `curl -T` of the file straight to the store.
# SIZE_MB (default 256) sets the file size. Prints the figures and the ratios of this run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
if ! command -v radosgw >/dev/null; then
  echo "bench/s3: skipped: radosgw is not installed (scripts/install-deps.sh installs it)"
  exit 0
fi
QVN_BINARY_DIR="$build" QVN_SOURCE_ROOT="$root" QVN_BIN="${QVN_BIN:-$build/qvn}" \
  exec "$root/tests/loopback-only.sh" /usr/bin/python3 "$root/bench/s3/push.py" "$@"
