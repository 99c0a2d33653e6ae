#!/usr/bin/env bash
# Throughput of one download through qvn-relay and the tunnel against the same local server
# fetched directly, in one run; then 50 concurrent public connections through one tunnel.
# Prints both figures and the ratio, and, as the ceiling for any HTTPS path, the same file over
# one direct TLS hop (same client, same cipher as the relay). Not part of CI.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export QVN_SOURCE_ROOT="$root" QVN_BINARY_DIR="${QVN_BUILD_DIR:-$root/build}"
source "$root/tests/tunnel/lib.sh"
size_mib="${TUNNEL_BENCH_MIB:-1024}"
make_certs
start_relay --secret "bench-secret"
mkdir -p "$WORK/site"
head -c "$((size_mib * 1048576))" /dev/urandom >"$WORK/site/big.bin"
head -c 1048576 /dev/urandom >"$WORK/site/small.bin"
start_http "$WORK/site"
QVN_TEST_LOG_LEVEL=warn start_expose "$HTTP_PORT"
/usr/bin/python3 -u "$root/tests/tunnel/range_server.py" "$WORK/site" "$WORK/certs/cert.pem" "$WORK/certs/key.pem" \
  >"$WORK/https.log" 2>&1 &
PIDS+=($!)
line="$(wait_line "$WORK/https.log" 'Serving HTTPS on')" || fail "https server did not start"
HTTPS_PORT="$(sed -E 's/.* port ([0-9]+).*/\1/' <<<"$line")"

speed() {  # speed SECONDS -> MiB/s
  /usr/bin/python3 -c "import sys; print('%.1f' % ($size_mib / float(sys.argv[1])))" "$1"
}
t_direct="$(curl -sS --fail -o /dev/null -w '%{time_total}' "http://127.0.0.1:$HTTP_PORT/big.bin")"
t_tunnel="$(fetch "${LINK}big.bin" /dev/null -w '%{time_total}')"
t_https="$(curl -sS --fail --cacert "$WORK/certs/ca.pem" --connect-to "::127.0.0.1:$HTTPS_PORT" -o /dev/null \
  -w '%{time_total}' "https://$DOMAIN/big.bin")"
direct="$(speed "$t_direct")"
tunnel="$(speed "$t_tunnel")"
https="$(speed "$t_https")"
ratio() { /usr/bin/python3 -c "import sys; print('%.2f' % (float(sys.argv[1]) / float(sys.argv[2])))" "$1" "$2"; }
echo "tunnel download ${size_mib} MiB: ${tunnel} MiB/s (${t_tunnel} s)"
echo "direct download ${size_mib} MiB: ${direct} MiB/s (${t_direct} s)"
echo "ratio tunnel/direct: $(ratio "$tunnel" "$direct")x"
echo "direct HTTPS download ${size_mib} MiB (one TLS hop): ${https} MiB/s (${t_https} s)"
echo "ratio direct-https/direct: $(ratio "$https" "$direct")x, tunnel/direct-https: $(ratio "$tunnel" "$https")x"

ok=0
for i in $(seq 1 50); do
  (fetch "${LINK}small.bin" "$WORK/c$i.bin" && cmp -s "$WORK/site/small.bin" "$WORK/c$i.bin") &
done
for job in $(jobs -p); do
  [[ " ${PIDS[*]} " == *" $job "* ]] && continue
  wait "$job" && ok=$((ok + 1))
done
echo "concurrent public connections through one tunnel: $ok/50 complete and byte-identical"
[ "$ok" = 50 ]
