#!/usr/bin/env bash
# Time from `qvn share` to its printed link: the built-in relay (the peer), the relay the service
# selects among 5 (one down), and an external tunnel program's stand-in. Needs root for the network
# and mount namespaces in which the relays answer on port 443 under their own names.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
export QVN_SOURCE_ROOT="$root" QVN_BINARY_DIR="$build" QVN_BIN="${QVN_BIN:-$build/qvn}"
exec "$root/tests/loopback-only.sh" /usr/bin/python3 "$root/bench/relays/link_time.py"
