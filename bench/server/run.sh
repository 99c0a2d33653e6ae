#!/usr/bin/env bash
# Downloads one large file of random bytes with curl from our server and from nginx (sendfile on) in
# the same run, in interleaved pairs (the order alternating), and prints each pair's throughputs and
# ratio, the medians, the load, and our server's peak RSS for a small and the large file.
# Env: QVN_BUILD_DIR (default build), BENCH_SIZE_MIB (default 2048), BENCH_RUNS (pairs, default 5).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
host="$build/qvn_server_host"
size_mib="${BENCH_SIZE_MIB:-2048}"
runs="${BENCH_RUNS:-5}"
[ -x "$host" ] || { echo "missing $host (build the tests)"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx not installed"; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
. "$root/bench/lib/pairs.sh"

work="$(mktemp -d /tmp/qvn-bench-server.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share" "$work/nginx"
chmod 755 "$work" "$work/share"   # nginx's workers run as another user
# Random, non-sparse bytes: holes would be served from the zero page and flatter both servers.
head -c "$((size_mib * 1048576))" /dev/urandom > "$work/share/big.bin"
head -c 1048576 /dev/urandom > "$work/share/small.bin"
cat "$work/share/big.bin" > /dev/null               # both read from the page cache

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start_ours() {  # file -> sets ours_pid, ours_port
  local out="$work/host-$1.out"
  "$host" --dir "$work/share" --file "$1" --uid bench123 --base-dir "$root" > "$out" 2>/dev/null &
  ours_pid=$!
  pids+=("$ours_pid")
  for _ in $(seq 100); do grep -q '^PORT ' "$out" 2>/dev/null && break; sleep 0.05; done
  ours_port="$(awk '/^PORT /{print $2}' "$out")"
}

nginx_port="$(free_port)"
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  server { listen 127.0.0.1:$nginx_port; root $work/share; }
}
CONF
"$nginx_bin" -c "$work/nginx/nginx.conf" -p "$work/nginx" &
pids+=("$!")
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$nginx_port/small.bin" && break; sleep 0.05; done

speed() {  # url -> bytes/s of one download
  local s
  s="$(curl -s -o /dev/null -w '%{speed_download}' "$1")"
  echo "${s%.*}"
}
peak_rss_kib() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }

start_ours small.bin
curl -s -o /dev/null "http://127.0.0.1:$ours_port/bench123/download"
small_rss="$(peak_rss_kib "$ours_pid")"
kill "$ours_pid"

start_ours big.bin
ours_url="http://127.0.0.1:$ours_port/bench123/download"
nginx_url="http://127.0.0.1:$nginx_port/big.bin"
echo "file: ${size_mib} MiB of random bytes, page-cached; $runs interleaved pairs of curl downloads on 127.0.0.1"
echo "peer: $("$nginx_bin" -v 2>&1 | sed 's/^.*: //') (sendfile on, tcp_nopush on, 1 worker)"
bench_load
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then a="$(speed "$ours_url")"; b="$(speed "$nginx_url")"
  else b="$(speed "$nginx_url")"; a="$(speed "$ours_url")"; fi
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.1f %.1f\n", a / 1048576, b / 1048576 }' >> "$work/rates"
done
big_rss="$(peak_rss_kib "$ours_pid")"
bench_pairs qvn nginx "$work/rates"
bench_load
echo "qvn peak RSS: ${small_rss} KiB after a 1 MiB download, ${big_rss} KiB after ${runs}x ${size_mib} MiB"
