#!/usr/bin/env bash
# Downloads one large file with curl from our server and from nginx (sendfile on) in the same run,
# and prints both throughputs, the ratio, and our server's peak RSS for a small and the large file.
# Env: QVN_BUILD_DIR (default build), BENCH_SIZE_MIB (default 2048), BENCH_RUNS (default 3).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${QVN_BUILD_DIR:-$root/build}"
host="$build/qvn_server_host"
size_mib="${BENCH_SIZE_MIB:-2048}"
runs="${BENCH_RUNS:-3}"
[ -x "$host" ] || { echo "missing $host (build the tests)"; exit 1; }
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || { echo "nginx not installed"; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

work="$(mktemp -d /tmp/qvn-bench-server.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/share" "$work/nginx"
chmod 755 "$work" "$work/share"   # nginx's workers run as another user
truncate -s "${size_mib}M" "$work/share/big.bin"   # same bytes for both servers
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
sleep 0.5

speed() {  # url -> best bytes/s of $runs downloads
  local best=0 s
  for _ in $(seq "$runs"); do
    s="$(curl -s -o /dev/null -w '%{speed_download}' "$1")"
    s="${s%.*}"
    [ "$s" -gt "$best" ] && best="$s"
  done
  echo "$best"
}
peak_rss_kib() { awk '/VmHWM/{print $2}' "/proc/$1/status"; }

start_ours small.bin
curl -s -o /dev/null "http://127.0.0.1:$ours_port/bench123/download"
small_rss="$(peak_rss_kib "$ours_pid")"
kill "$ours_pid"

start_ours big.bin
ours="$(speed "http://127.0.0.1:$ours_port/bench123/download")"
big_rss="$(peak_rss_kib "$ours_pid")"
theirs="$(speed "http://127.0.0.1:$nginx_port/big.bin")"

mib() { awk -v b="$1" 'BEGIN{printf "%.0f MiB/s", b/1048576}'; }
echo "file: ${size_mib} MiB, best of $runs curl downloads on 127.0.0.1"
echo "qvn server: $(mib "$ours")"
echo "nginx:      $(mib "$theirs")"
awk -v a="$ours" -v b="$theirs" 'BEGIN{ if (b > 0) printf "ratio (qvn/nginx): %.2fx\n", a/b; else print "ratio: nginx download failed" }'
echo "qvn peak RSS: ${small_rss} KiB after a 1 MiB download, ${big_rss} KiB after ${runs}x ${size_mib} MiB"
