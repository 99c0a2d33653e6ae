# Shared helpers for the benchmark scripts: the load at the time, and medians of interleaved pairs.
# Source it; needs python3.

# One line with the machine's load (1, 5, 15 minutes) as /proc/loadavg gives it.
bench_load() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1/5/15 min, $(nproc) cpus)"; }

# bench_pairs LABEL_OURS LABEL_PEER RATES [UNIT]: RATES is a file of lines "<ours> <peer>" (rates,
# higher is better; UNIT, default MiB/s), one per interleaved pair. Prints each pair, its ratio, and
# the medians.
bench_pairs() {
  /usr/bin/python3 - "$1" "$2" "$3" "${4:-MiB/s}" <<'PY'
import statistics, sys
ours_name, peer_name, path, unit = sys.argv[1:5]
pairs = [tuple(map(float, line.split())) for line in open(path) if line.strip()]
for i, (ours, peer) in enumerate(pairs, 1):
    print("  pair %d: %s %.0f %s, %s %.0f %s, ratio %.2f" % (i, ours_name, ours, unit, peer_name, peer, unit, ours / peer))
ratios = [o / p for o, p in pairs]
print("  median: %s %.0f %s, %s %.0f %s, ratio (%s/%s) %.2fx over %d pairs" % (
    ours_name, statistics.median(o for o, _ in pairs), unit, peer_name, statistics.median(p for _, p in pairs), unit,
    ours_name, peer_name, statistics.median(ratios), len(pairs)))
PY
}
