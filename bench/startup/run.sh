#!/usr/bin/env bash
# Start-up time of `qvn --version` (no network) beside /bin/true and `curl --version`, measured in
# the same run: the median and mean of RUNS launches each, in milliseconds, and qvn's ratio to curl.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
QVN_BIN="${QVN_BIN:-$root/build/qvn}"
RUNS="${RUNS:-200}"
[ -x "$QVN_BIN" ] || { echo "no qvn binary at $QVN_BIN (set QVN_BIN)" >&2; exit 1; }

# Keeps the report off the service and the storage directory out of the user's home.
work="$(mktemp -d /tmp/qvn-bench-startup.XXXXXX)"
trap 'rm -rf "$work"' EXIT
export QVN_STORAGE_LOCATION="$work"

# measure NAME CMD...: prints "median mean" in milliseconds over RUNS launches.
measure() {
  local samples=() i start end
  for ((i = 0; i < 10; i++)); do "$@" >/dev/null 2>&1 || true; done  # warm the page cache
  for ((i = 0; i < RUNS; i++)); do
    start=$EPOCHREALTIME
    "$@" >/dev/null 2>&1 || true
    end=$EPOCHREALTIME
    samples+=("$(( (${end/./} - ${start/./}) ))")  # microseconds
  done
  printf '%s\n' "${samples[@]}" | sort -n | awk '{a[NR]=$1; s+=$1} END {printf "%.2f %.2f\n", a[int((NR+1)/2)]/1000, s/NR/1000}'
}

echo "peer: /bin/true and $(curl --version | head -1 | cut -d' ' -f1-2) --version, measured right after qvn"
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1/5/15 min, $(nproc) cpus)"
read -r qvn_median qvn_mean < <(measure "$QVN_BIN" --version)
read -r true_median true_mean < <(measure /bin/true)
read -r curl_median curl_mean < <(measure curl --version)

printf 'startup (%s launches each, ms)   median    mean\n' "$RUNS"
printf '  qvn --version              %8s %8s\n' "$qvn_median" "$qvn_mean"
printf '  /bin/true                  %8s %8s\n' "$true_median" "$true_mean"
printf '  curl --version             %8s %8s\n' "$curl_median" "$curl_mean"
awk -v q="$qvn_median" -v c="$curl_median" -v t="$true_median" \
  'BEGIN {printf "  ratio qvn/curl (median)    %8.2f\n  ratio qvn/true (median)    %8.2f\n  target: qvn median <= 20 ms: %s\n", q/c, q/t, (q <= 20 ? "met" : "NOT met")}'
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) (1/5/15 min, $(nproc) cpus)"
