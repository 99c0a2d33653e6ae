#!/usr/bin/env bash
# Folder reader figures next to bsdtar in the same run:
#  1. a 10 000-file, 1 GB folder streamed as a store-mode ZIP to /dev/null, first download (CRCs computed)
#     and second download (CRCs cached), against bsdtar -c --format zip with compression=store;
#  2. the exact size of a 100 000-entry folder (one walk, one status query per entry), against du.
# Ratio = peer time / our time: above 1 means faster than the peer. The data is page-cached for both.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
bench="$build/bench/qvn_reader_bench"
if [ ! -x "$bench" ]; then
  cmake --build "$build" --target qvn_reader_bench >/dev/null
fi
work="$(mktemp -d /tmp/qvn-reader-bench-XXXXXX)"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
ratio() { awk -v peer="$1" -v ours="$2" 'BEGIN { printf "%.2f", peer / ours }'; }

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

t0=$(now); bsdtar -c --format zip --options zip:compression=store -f - -C "$work" data >/dev/null; t1=$(now)
peer=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
out="$("$bench" stream "$work/data" /dev/null)"
first=$(awk '/^first/ { print $2 }' <<<"$out")
second=$(awk '/^second/ { print $2 }' <<<"$out")
bytes=$(awk '/^bytes/ { print $2 }' <<<"$out")
mb=$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 }')
echo "stream ${mb} MB, 10000 files, store mode, to /dev/null"
echo "  bsdtar:                       ${peer} s"
echo "  qvn first download:           ${first} s   ratio $(ratio "$peer" "$first") (aim >= 1.0)"
echo "  qvn second download (cached): ${second} s   ratio $(ratio "$peer" "$second") (aim >= 1.5)"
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
t0=$(now); du -sb "$work/many" >/dev/null; t1=$(now)
peer=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
out="$("$bench" size "$work/many")"
entries=$(awk '/^entries/ { print $2 }' <<<"$out")
took=$(awk '/^seconds/ { print $2 }' <<<"$out")
echo "exact size of ${entries} entries"
echo "  du -sb:                       ${peer} s"
echo "  qvn size:                     ${took} s   ratio $(ratio "$peer" "$took") (aim <= 1 s)"
