#!/usr/bin/env bash
# Downloads through qvn-relay and the tunnel from a real origin (nginx, plain HTTP on loopback)
# against two peers in the same run: the origin fetched directly, and one TLS hop (nginx, TLS 1.3
# AES-128-GCM, the relay's cipher). Every benchmark interleaves its pairs, prints each pair's
# figures and ratio, the median ratio, and /proc/loadavg when it starts. Then the relay's and
# nginx's CPU time per GiB, and 50 concurrent public connections through one tunnel.
# Env: TUNNEL_BENCH_MIB (per download, default 512), BENCH_RUNS (pairs, default 3),
#      BENCH_PARALLEL (default "1 4 16"), RELAY_EXTRA_ARGS (e.g. "--splice-threads 8").
# Not part of CI.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export QVN_SOURCE_ROOT="$root" QVN_BINARY_DIR="${QVN_BUILD_DIR:-$root/build}"
source "$root/tests/tunnel/lib.sh"
set +e
size_mib="${TUNNEL_BENCH_MIB:-512}"
runs="${BENCH_RUNS:-3}"
parallel="${BENCH_PARALLEL:-1 4 16}"
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || fail "nginx not installed (apt-get install nginx)"

make_certs
# Every connection comes from 127.0.0.1 here, so the per-source limit is raised for the 50 at once.
start_relay --secret "bench-secret" --max-unready-per-source 256
chmod 755 "$WORK"
mkdir -p "$WORK/site" "$WORK/nginx"
chmod 755 "$WORK/site" "$WORK/nginx"  # nginx's workers may run as another user
truncate -s "${size_mib}M" "$WORK/site/big.bin"
head -c 1048576 /dev/urandom >"$WORK/site/small.bin"
chmod 644 "$WORK/site/"* "$WORK/certs/"*
cat "$WORK/site/big.bin" >/dev/null  # every path reads from the page cache

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
HTTP_PORT="$(free_port)"
TLS_PORT="$(free_port)"
cat >"$WORK/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 256; }
http {
  sendfile on;
  tcp_nopush on;
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$HTTP_PORT; root $WORK/site; }
  server {
    listen 127.0.0.1:$TLS_PORT ssl;
    server_name $DOMAIN;
    ssl_certificate $WORK/certs/cert.pem;
    ssl_certificate_key $WORK/certs/key.pem;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    root $WORK/site;
  }
}
CONF
"$nginx_bin" -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" 2>"$WORK/nginx.log" &
PIDS+=($!)
NGINX_MASTER=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/small.bin" && break
  sleep 0.05
done
NGINX_WORKER="$(pgrep -P "$NGINX_MASTER" | head -1)"
[ -n "$NGINX_WORKER" ] || fail "nginx did not start"
QVN_TEST_LOG_LEVEL=warn start_expose "$HTTP_PORT"

origin_url="http://127.0.0.1:$HTTP_PORT/big.bin"
tunnel_url="${LINK}big.bin"
tls_args=(--cacert "$WORK/certs/ca.pem" --connect-to "::127.0.0.1:$TLS_PORT" --tls13-ciphers TLS_AES_128_GCM_SHA256)
hop_url="https://$DOMAIN/big.bin"

py() { /usr/bin/python3 -c "$@"; }
now() { date +%s.%N; }
# get KIND: one download of the big file, output discarded.
get() {
  case "$1" in
    tunnel) fetch "$tunnel_url" /dev/null ;;
    origin) curl -sS --fail -o /dev/null "$origin_url" ;;
    hop) curl -sS --fail "${tls_args[@]}" -o /dev/null "$hop_url" ;;
  esac
}
# aggregate KIND N -> MiB/s of N downloads at once, start of the first to end of the last.
aggregate() {
  local kind="$1" n="$2" start end i ok=0 pids=()
  start="$(now)"
  for ((i = 0; i < n; i++)); do get "$kind" & pids+=($!); done
  for pid in "${pids[@]}"; do wait "$pid" && ok=$((ok + 1)); done
  end="$(now)"
  [ "$ok" = "$n" ] || { echo "FAIL: $((n - ok)) of $n $kind downloads failed" >&2; echo 0; return; }
  py "import sys; print('%.1f' % ($n * $size_mib / (float(sys.argv[2]) - float(sys.argv[1]))))" "$start" "$end"
}
ratio() { py "import sys; b=float(sys.argv[2]); print('%.3f' % (float(sys.argv[1]) / b if b else 0))" "$1" "$2"; }
median() { py "import sys, statistics; print('%.3f' % statistics.median(float(x) for x in sys.argv[1:]))" "$@"; }
loadavg() { echo "load: $(cut -d' ' -f1-3 /proc/loadavg)"; }

# compare NAME KIND PEER N: interleaved pairs of N parallel downloads; sets LAST_MEDIAN and
# LAST_OURS (median aggregate of KIND).
compare() {
  local name="$1" kind="$2" peer="$3" n="$4" r a b ratios=() ours=()
  echo "== $name: $n x ${size_mib} MiB, $kind against $peer ($(loadavg))"
  for ((r = 1; r <= runs; r++)); do
    a="$(aggregate "$kind" "$n")"
    b="$(aggregate "$peer" "$n")"
    ratios+=("$(ratio "$a" "$b")")
    ours+=("$a")
    echo "  pair $r: $kind ${a} MiB/s, $peer ${b} MiB/s, ratio ${ratios[-1]}x"
  done
  LAST_MEDIAN="$(median "${ratios[@]}")"
  LAST_OURS="$(median "${ours[@]}")"
  echo "  median ratio $kind/$peer: ${LAST_MEDIAN}x (median $kind ${LAST_OURS} MiB/s)"
}

declare -A through
for n in $parallel; do
  compare "parallel downloads" tunnel origin "$n"
  through[$n]="$LAST_OURS"
done
first="${parallel%% *}"
for n in $parallel; do
  [ "$n" = "$first" ] && continue
  echo "scaling through the relay, $n against $first parallel: $(ratio "${through[$n]}" "${through[$first]}")x"
done
compare "one TLS hop" tunnel hop 1

# cpu_ticks PID -> user+system clock ticks of the process so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz="$(getconf CLK_TCK)"
# cpu_per_gib PID KIND -> CPU seconds PID spends per GiB of one KIND download.
cpu_per_gib() {
  local before after
  before="$(cpu_ticks "$1")"
  get "$2"
  after="$(cpu_ticks "$1")"
  py "import sys; print('%.3f' % ((int(sys.argv[2]) - int(sys.argv[1])) / $hz / ($size_mib / 1024)))" "$before" "$after"
}
echo "== CPU seconds per GiB of one download ($(loadavg))"
cpu_ratios=()
for ((r = 1; r <= runs; r++)); do
  relay_cpu="$(cpu_per_gib "$RELAY_PID" tunnel)"
  nginx_cpu="$(cpu_per_gib "$NGINX_WORKER" hop)"
  cpu_ratios+=("$(ratio "$relay_cpu" "$nginx_cpu")")
  echo "  pair $r: relay ${relay_cpu} s/GiB, nginx TLS ${nginx_cpu} s/GiB, ratio ${cpu_ratios[-1]}x"
done
echo "  median ratio relay/nginx-TLS CPU per GiB: $(median "${cpu_ratios[@]}")x"
expose_cpu="$(cpu_per_gib "$EXPOSE_PID" tunnel)"
echo "  tunnel client (sharing side): ${expose_cpu} s/GiB"

# Kernel TLS would let the relay and nginx hand records to the kernel (SSL_OP_ENABLE_KTLS); it
# needs the kernel's "tls" upper-layer protocol, which a TCP socket either takes or refuses.
ulps="$(cat /proc/sys/net/ipv4/tcp_available_ulp 2>/dev/null)"
ktls="$(py 'import socket
l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(1)
s = socket.create_connection(l.getsockname())
try:
    s.setsockopt(socket.IPPROTO_TCP, 31, b"tls"); print("available")
except OSError as e:
    print("unavailable (%s)" % e.strerror)')"
echo "kernel TLS: $ktls; upper-layer protocols: ${ulps:-none}"

ok=0
pids=()
for i in $(seq 1 50); do
  (fetch "${LINK}small.bin" "$WORK/c$i.bin" && cmp -s "$WORK/site/small.bin" "$WORK/c$i.bin") &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" && ok=$((ok + 1)); done
echo "concurrent public connections through one tunnel: $ok/50 complete and byte-identical"
[ "$ok" = 50 ]
