#!/usr/bin/env bash
# qvn download against curl from the same sharing server on loopback, plain and with end-to-end
# encryption. Prints MiB/s for each (best of BENCH_REPEAT runs), and the ratios. BENCH_SIZE_MB
# (default 2048) sets the item size.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
qvn="${QVN_BIN:-$build/qvn}"
host="$build/qvn_server_host"
size_mb="${BENCH_SIZE_MB:-2048}"
[ -x "$qvn" ] && [ -x "$host" ] || { echo "build qvn and qvn_server_host first" >&2; exit 1; }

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

echo "creating a ${size_mb} MiB item"
head -c "$((size_mb * 1048576))" /dev/urandom >"$work/item.bin"

# start_host NAME [args]: prints the port
start_host() {
  local name="$1"
  shift
  "$host" --dir "$work" --file item.bin --uid benchuid1 --base-dir "$root" --relay-only "$@" >"$work/$name.out" 2>"$work/$name.log" &
  echo $! >>"$work/pids"
  for _ in $(seq 1 100); do
    grep -q '^PORT ' "$work/$name.out" 2>/dev/null && break
    sleep 0.1
  done
  sed -nE 's/^PORT ([0-9]+)/\1/p' "$work/$name.out"
}

seconds() { /usr/bin/python3 -c 'import time; print(time.monotonic())'; }
rate() { /usr/bin/python3 -c "print('%.1f' % ($size_mb / ($2 - $1)))"; }

repeat="${BENCH_REPEAT:-3}"
time_run() {  # time_run OUTFILE command...: prints the best MiB/s of BENCH_REPEAT runs (default 3)
  local out="$1" best=0 r t0 t1
  shift
  for _ in $(seq 1 "$repeat"); do
    rm -f "$out"
    t0="$(seconds)"
    "$@" >/dev/null 2>"$work/last.err" || { cat "$work/last.err" >&2; exit 1; }
    t1="$(seconds)"
    [ "$(stat -c %s "$out")" = "$((size_mb * 1048576))" ] || { echo "short download: $out" >&2; exit 1; }
    r="$(rate "$t0" "$t1")"
    best="$(/usr/bin/python3 -c "print(max($best, $r))")"
  done
  echo "$best"
}

plain_port="$(start_host plain)"
e2ee_port="$(start_host e2ee --e2ee)"
plain="http://127.0.0.1:$plain_port/benchuid1"
enc="http://127.0.0.1:$e2ee_port/benchuid1"

curl_rate="$(time_run "$work/curl.bin" curl -sS --fail -o "$work/curl.bin" "$plain/download")"
qvn_rate="$(time_run "$work/qvn.bin" env DISABLE_WEBRTC=True "$qvn" download "$plain" -o "$work/qvn.bin")"
cmp -s "$work/item.bin" "$work/qvn.bin" || { echo "qvn download differs" >&2; exit 1; }
rm -f "$work/curl.bin"
curl_e2ee_rate="$(time_run "$work/curl-e2ee.bin" curl -sS --fail -o "$work/curl-e2ee.bin" "$enc/download")"
rm -f "$work/curl-e2ee.bin"
e2ee_rate="$(time_run "$work/e2ee.bin" env DISABLE_WEBRTC=True "$qvn" download "$enc" -o "$work/e2ee.bin")"
cmp -s "$work/item.bin" "$work/e2ee.bin" || { echo "decrypted download differs" >&2; exit 1; }

ratio() { /usr/bin/python3 -c "print('%.2f' % ($1 / $2))"; }
echo "download ${size_mb} MiB over loopback HTTP:"
echo "  curl                 ${curl_rate} MiB/s"
echo "  qvn download         ${qvn_rate} MiB/s   ratio qvn/curl $(ratio "$qvn_rate" "$curl_rate")"
echo "  curl (E2EE server, ciphertext, no decryption)  ${curl_e2ee_rate} MiB/s"
echo "  qvn download (E2EE)  ${e2ee_rate} MiB/s   ratio e2ee/plain $(ratio "$e2ee_rate" "$qvn_rate"), e2ee/curl-ciphertext $(ratio "$e2ee_rate" "$curl_e2ee_rate")"
