#!/usr/bin/env bash
# Folder reader figures next to bsdtar and du in the same run, in interleaved pairs (the order
# alternating); each pair's rates and ratio (ours / peer: above 1 means faster), the medians, the load:
#  1. a 10 000-file, 1 GB folder as a store-mode ZIP against bsdtar -c --format zip (compression=store):
#     in process to /dev/null, first download (CRCs computed) and second (CRCs cached); and over HTTP,
#     the first download from a fresh sharing server with curl to /dev/null, what a recipient runs;
#  2. the exact size of a 100 000-entry folder (one walk, one status query per entry), against du.
# The data is page-cached for both. Env: BENCH_RUNS (pairs, default 3).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
bench="$build/bench/qvn_reader_bench"
host="$build/qvn_server_host"
runs="${BENCH_RUNS:-3}"
if [ ! -x "$bench" ]; then
  cmake --build "$build" --target qvn_reader_bench >/dev/null
fi
[ -x "$host" ] || { echo "missing $host (build the tests)"; exit 1; }
. "$root/bench/lib/pairs.sh"
work="$(mktemp -d /tmp/qvn-reader-bench-XXXXXX)"
host_pid=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
mbs() { awk -v bytes="$1" -v s="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / s }'; }

# 10 000 files in 100 folders, sizes spread around 100 KiB, 1 GB in all.
/usr/bin/python3 - "$work/data" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(1)
total, count = 1_000_000_000, 10_000
sizes = [rng.randint(1, 2 * total // count) for _ in range(count)]
scale = total / sum(sizes)
sizes = [max(0, int(s * scale)) for s in sizes]
sizes[-1] += total - sum(sizes)
blob = os.urandom(2 * total // count + 1)
for i, size in enumerate(sizes):
    d = os.path.join(root, f"dir{i % 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:05d}.bin"), "wb") as f:
        f.write(blob[:size])
PY
cat "$work"/data/*/* >/dev/null  # warm the page cache for both sides

peer_run() {  # prints bsdtar's seconds
  local t0
  t0=$(now); bsdtar -c --format zip --options zip:compression=store -f - -C "$work" data >/dev/null; since "$t0"
}
# A fresh server per download: its first download computes the CRCs, as a recipient's first does.
http_run() {  # prints "bytes seconds"
  local out="$work/host.out" t0 bytes
  "$host" --dir "$work" --file data --uid benchuid1 --base-dir "$root" --relay-only >"$out" 2>/dev/null &
  host_pid=$!
  for _ in $(seq 100); do grep -q '^PORT ' "$out" 2>/dev/null && break; sleep 0.05; done
  t0=$(now)
  bytes="$(curl -sS --fail -o /dev/null -w '%{size_download}' "http://127.0.0.1:$(awk '/^PORT /{print $2}' "$out")/benchuid1/download")"
  echo "$bytes $(since "$t0")"
  kill "$host_pid"; wait "$host_pid" 2>/dev/null || true; host_pid=""
}

echo "peer: $(bsdtar --version | cut -d' ' -f1-2) (store-mode zip), $(du --version | head -1); $runs interleaved pairs each"
bench_load
: >"$work/first"; : >"$work/second"; : >"$work/http"
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then
    out="$("$bench" stream "$work/data" /dev/null)"; p1="$(peer_run)"
    read -r hbytes hs <<<"$(http_run)"; p2="$(peer_run)"
  else
    p1="$(peer_run)"; out="$("$bench" stream "$work/data" /dev/null)"
    p2="$(peer_run)"; read -r hbytes hs <<<"$(http_run)"
  fi
  bytes=$(awk '/^bytes/ { print $2 }' <<<"$out")
  [ "$hbytes" = "$bytes" ] || { echo "the HTTP download had $hbytes bytes, not $bytes" >&2; exit 1; }
  echo "$(mbs "$bytes" "$(awk '/^first/ { print $2 }' <<<"$out")") $(mbs "$bytes" "$p1")" >>"$work/first"
  echo "$(mbs "$bytes" "$(awk '/^second/ { print $2 }' <<<"$out")") $(mbs "$bytes" "$p1")" >>"$work/second"
  echo "$(mbs "$bytes" "$hs") $(mbs "$bytes" "$p2")" >>"$work/http"
done
mb=$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 }')
echo "stream ${mb} MB, 10000 files, store mode, to /dev/null"
echo " in process, first download (aim: ratio >= 1.0):"
bench_pairs qvn bsdtar "$work/first"
echo " in process, second download, CRCs cached (aim: ratio >= 1.5):"
bench_pairs qvn bsdtar "$work/second"
echo " over HTTP, first download from a fresh server, curl to /dev/null:"
bench_pairs qvn-http bsdtar "$work/http"
rm -rf "$work/data"

# 100 000 entries: 1 000 folders of 99 small files each.
/usr/bin/python3 - "$work/many" <<'PY'
import os, sys
root = sys.argv[1]
for d in range(1000):
    p = os.path.join(root, f"d{d:04d}")
    os.makedirs(p)
    for f in range(99):
        with open(os.path.join(p, f"f{f:02d}"), "wb") as h:
            h.write(b"x" * (f + 1))
PY
: >"$work/size"
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then
    out="$("$bench" size "$work/many")"; t0=$(now); du -sb "$work/many" >/dev/null; peer=$(since "$t0")
  else
    t0=$(now); du -sb "$work/many" >/dev/null; peer=$(since "$t0"); out="$("$bench" size "$work/many")"
  fi
  entries=$(awk '/^entries/ { print $2 }' <<<"$out")
  took=$(awk '/^seconds/ { print $2 }' <<<"$out")
  awk -v n="$entries" -v a="$took" -v b="$peer" 'BEGIN { printf "%.0f %.0f\n", n / a, n / b }' >>"$work/size"
done
echo "exact size of ${entries} entries (aim: under 1 s, that is above ${entries} entries/s)"
bench_pairs "qvn size" "du -sb" "$work/size" entries/s
bench_load
