#!/usr/bin/env bash
# qvn download against curl from the same sharing server on loopback, in interleaved pairs (the
# order alternating): the HTTP path plain and with end-to-end encryption, and the default path, the
# one a user gets, which takes the data channel when the server offers one. Prints each pair's
# rates and ratio, the medians, and the load. Runs in a loopback-only network namespace.
# Env: BENCH_SIZE_MB (HTTP item, default 2048), BENCH_DC_MB (default-path item, default 256),
# BENCH_REPEAT (pairs, default 3).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
if [ -z "${QVN_BENCH_IN_NETNS:-}" ]; then
  QVN_BENCH_IN_NETNS=1 exec "$root/tests/loopback-only.sh" /usr/bin/env QVN_BENCH_IN_NETNS=1 bash "${BASH_SOURCE[0]}" "$@"
fi
build="${QVN_BUILD_DIR:-$root/build}"
qvn="${QVN_BIN:-$build/qvn}"
host="$build/qvn_server_host"
dc_host="$build/qvn_webrtc_share_host"
size_mb="${BENCH_SIZE_MB:-2048}"
dc_mb="${BENCH_DC_MB:-256}"
repeat="${BENCH_REPEAT:-3}"
[ -x "$qvn" ] && [ -x "$host" ] && [ -x "$dc_host" ] || { echo "build qvn, qvn_server_host and qvn_webrtc_share_host first" >&2; exit 1; }
. "$root/bench/lib/pairs.sh"

work="$(mktemp -d "${BENCH_TMP:-/tmp}/qvn-dl-bench.XXXXXX")"
# start_host runs inside $(...), so the servers' ids go through a file, not a shell array.
cleanup() {
  if [ -f "$work/pids" ]; then
    while read -r pid; do kill "$pid" 2>/dev/null || true; done <"$work/pids"
    while read -r pid; do while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done; done <"$work/pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "creating a ${size_mb} MiB and a ${dc_mb} MiB item of random bytes"
mkdir -p "$work/http" "$work/dc"
head -c "$((size_mb * 1048576))" /dev/urandom >"$work/http/item.bin"
head -c "$((dc_mb * 1048576))" /dev/urandom >"$work/dc/item.bin"

# start_host NAME BINARY DIR [args]: prints the port
start_host() {
  local name="$1" binary="$2" dir="$3"
  shift 3
  "$binary" --dir "$dir" --file item.bin --uid benchuid1 --base-dir "$root" "$@" >"$work/$name.out" 2>"$work/$name.log" &
  echo $! >>"$work/pids"
  for _ in $(seq 1 100); do
    grep -q '^PORT ' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  sed -nE 's/^PORT ([0-9]+)/\1/p' "$work/$name.out"
}

seconds() { /usr/bin/python3 -c 'import time; print(time.monotonic())'; }

# one_run MiB OUTFILE command...: prints the MiB/s of one run and checks the size.
one_run() {
  local mb="$1" out="$2" t0 t1
  shift 2
  rm -f "$out"
  t0="$(seconds)"
  "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; exit 1; }
  t1="$(seconds)"
  [ "$(stat -c %s "$out")" = "$((mb * 1048576))" ] || { echo "short download: $out" >&2; exit 1; }
  /usr/bin/python3 -c "print('%.1f' % ($mb / ($t1 - $t0)))"
}

# pairs NAME MiB ORIGINAL "ours command" "peer command": interleaved runs, checks our bytes.
pairs() {
  local name="$1" mb="$2" original="$3" ours="$4" peer="$5" a b
  : >"$work/$name.rates"
  for i in $(seq 1 "$repeat"); do
    if [ $((i % 2)) -eq 1 ]; then
      a="$(one_run "$mb" "$work/ours.bin" $ours)"; b="$(one_run "$mb" "$work/peer.bin" $peer)"
    else
      b="$(one_run "$mb" "$work/peer.bin" $peer)"; a="$(one_run "$mb" "$work/ours.bin" $ours)"
    fi
    cmp -s "$original" "$work/ours.bin" || { echo "$name: qvn's download differs" >&2; exit 1; }
    echo "$a $b" >>"$work/$name.rates"
  done
  rm -f "$work/ours.bin" "$work/peer.bin"
}

plain="http://127.0.0.1:$(start_host plain "$host" "$work/http" --relay-only)/benchuid1"
enc="http://127.0.0.1:$(start_host e2ee "$host" "$work/http" --relay-only --e2ee)/benchuid1"
dc="http://127.0.0.1:$(start_host dc "$dc_host" "$work/dc" --log-level INFO)/benchuid1"

echo "peer: $(curl --version | head -1 | cut -d' ' -f1-2) from the same server; $repeat interleaved pairs each"
bench_load
pairs http "$size_mb" "$work/http/item.bin" \
  "env DISABLE_WEBRTC=True $qvn download $plain -o $work/ours.bin" "curl -sS --fail -o $work/peer.bin $plain/download"
pairs e2ee "$size_mb" "$work/http/item.bin" \
  "env DISABLE_WEBRTC=True $qvn download $enc -o $work/ours.bin" "curl -sS --fail -o $work/peer.bin $enc/download"
pairs default "$dc_mb" "$work/dc/item.bin" \
  "$qvn download $dc -o $work/ours.bin" "curl -sS --fail -o $work/peer.bin $dc/download"
# The default path must have taken the data channel, or it measured HTTP twice.
transfers="$(grep -c 'Finish transfer' "$work/dc.out" "$work/dc.log" | awk -F: '{ s += $2 } END { print s }')"
[ "$transfers" -ge "$repeat" ] || { echo "the default path did not use the data channel ($transfers of $repeat)" >&2; exit 1; }

echo "download ${size_mb} MiB over loopback HTTP (DISABLE_WEBRTC=True), qvn against curl:"
bench_pairs "qvn" "curl" "$work/http.rates"
echo "download ${size_mb} MiB with end-to-end encryption, qvn (decrypting) against curl (ciphertext, no decryption):"
bench_pairs "qvn-e2ee" "curl" "$work/e2ee.rates"
echo "download ${dc_mb} MiB by the default path (data channel, as a user gets it) against curl over HTTP:"
bench_pairs "qvn-default" "curl" "$work/default.rates"
bench_load
