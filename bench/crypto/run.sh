#!/usr/bin/env bash
# StreamEncryptor over 1 GiB in 256 KiB blocks next to `openssl speed -evp aes-256-gcm`
# (single core, its 16384-byte column), both from this run, and the ratio.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target crypto_stream_bench >/dev/null
bench="$build/bench/crypto/crypto_stream_bench"

ours_out="$("$bench")"
echo "$ours_out" | grep -v '^ours_kbps='
ours="$(echo "$ours_out" | sed -n 's/^ours_kbps=//p')"

speed="$(openssl speed -seconds 3 -evp aes-256-gcm 2>/dev/null)"
line="$(echo "$speed" | grep -i '^aes-256-gcm' | tail -1)"
peer="$(echo "$line" | awk '{print $NF}' | sed 's/k$//')"
header="$(echo "$speed" | grep '^type' | tail -1)"
[ "$(echo "$header" | awk '{print $(NF-1)}')" = "16384" ] || { echo "unexpected openssl speed layout: $header"; exit 1; }
echo "openssl speed -evp aes-256-gcm (16384-byte blocks): ${peer}k bytes/s"
awk -v o="$ours" -v p="$peer" 'BEGIN { printf "ratio StreamEncryptor / openssl: %.3f\n", o / p }'
