#!/usr/bin/env bash
# StreamEncryptor over 1 GiB in 256 KiB blocks next to `openssl speed -evp aes-256-gcm`
# (single core, its 16384-byte column), in interleaved pairs from this run: each pair's rates and
# ratio, the medians, and the load. BENCH_PAIRS sets the pairs (default 5).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target crypto_stream_bench >/dev/null
bench="$build/bench/crypto/crypto_stream_bench"

. "$root/bench/lib/pairs.sh"
pairs="${BENCH_PAIRS:-5}"

ours_once() { "$bench" | sed -n 's/^ours_kbps=//p'; }
peer_once() {  # openssl's 16384-byte column, k bytes/s
  local speed header
  speed="$(openssl speed -seconds 3 -evp aes-256-gcm 2>/dev/null)"
  header="$(echo "$speed" | grep '^type' | tail -1)"
  [ "$(echo "$header" | awk '{print $(NF-1)}')" = "16384" ] || { echo "unexpected openssl speed layout: $header" >&2; exit 1; }
  echo "$speed" | grep -i '^aes-256-gcm' | tail -1 | awk '{print $NF}' | sed 's/k$//'
}

work="$(mktemp -d /tmp/qvn-bench-crypto.XXXXXX)"
trap 'rm -rf "$work"' EXIT
echo "StreamEncryptor over 1 GiB in 256 KiB blocks; $pairs interleaved pairs"
echo "peer: $(openssl version | cut -d' ' -f1-2) speed -evp aes-256-gcm, one core, 16384-byte blocks"
bench_load
for i in $(seq "$pairs"); do
  if [ $((i % 2)) -eq 1 ]; then a="$(ours_once)"; b="$(peer_once)"; else b="$(peer_once)"; a="$(ours_once)"; fi
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f %.1f\n", a / 1000, b / 1000 }' >>"$work/rates"
done
bench_pairs StreamEncryptor openssl "$work/rates" "MB/s"
bench_load
