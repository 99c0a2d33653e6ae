#!/usr/bin/env bash
# The relay under its real names: in a private network and mount namespace the relay listens on
# 127.0.0.1:443 and /etc/hosts names it, so wget reaches the public link with no redirection.
if [ "${1:-}" != "--inside" ]; then
  if ! unshare -r -n -m true 2>/dev/null; then
    echo "skipped: user namespaces are not available"
    exit 77
  fi
  exec unshare -r -n -m bash "$0" --inside
fi
source "$(dirname "$0")/lib.sh"
ip link set lo up
cp /etc/hosts "$WORK/hosts"
echo "127.0.0.1 $DOMAIN 0.$DOMAIN" >>"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts
make_certs
"$RELAY_BIN" --domain "$DOMAIN" --listen 127.0.0.1:443 --cert "$WORK/certs/cert.pem" --key "$WORK/certs/key.pem" \
  --secret "ns-secret" >"$WORK/relay.out" 2>"$WORK/relay.log" &
PIDS+=($!)
wait_line "$WORK/relay.out" '^qvn-relay listening on' >/dev/null || fail "relay did not start"
mkdir -p "$WORK/site"
head -c 2500000 /dev/urandom >"$WORK/site/blob.bin"
start_http "$WORK/site"
export BUILTIN_TUNNEL="$DOMAIN" TUNNEL_TOKEN_SERVER_URL="https://$DOMAIN" SSL_CERT_FILE="$WORK/certs/ca.pem"
unset QVN_RELAY_ADDRESS
QVN_TEST_LOG_LEVEL=debug "$EXPOSE_BIN" "$HTTP_PORT" >"$WORK/expose.out" 2>"$WORK/expose.log" &
PIDS+=($!)
line="$(wait_line "$WORK/expose.out" '^(LINK|ERROR)' 30)" || fail "no link"
[[ "$line" == LINK* ]] || fail "$line"
LINK="${line#LINK }"
host="${LINK#https://}"
host="${host%%/*}"
echo "127.0.0.1 $host" >>"$WORK/hosts"  # in place: the bind mount shows it

wget -q --ca-certificate="$WORK/certs/ca.pem" -O "$WORK/got.bin" "${LINK}blob.bin" || fail "wget failed"
cmp "$WORK/site/blob.bin" "$WORK/got.bin" || fail "wget copy differs"
head -c 1000000 "$WORK/site/blob.bin" >"$WORK/partial.bin"
wget -q -c --ca-certificate="$WORK/certs/ca.pem" -O "$WORK/partial.bin" "${LINK}blob.bin" || fail "wget -c failed"
cmp "$WORK/site/blob.bin" "$WORK/partial.bin" || fail "resumed copy differs"
curl -sS --fail --cacert "$WORK/certs/ca.pem" -o "$WORK/curl.bin" "${LINK}blob.bin" || fail "curl failed"
cmp "$WORK/site/blob.bin" "$WORK/curl.bin" || fail "curl copy differs"

# The program itself: `qvn share` fetched by wget under the link's real name.
if [ -x "${QVN_BIN:-}" ]; then
  "$QVN_BIN" share "$WORK/site/blob.bin" >"$WORK/share.out" 2>&1 &
  share_pid=$!
  PIDS+=($share_pid)
  line="$(wait_line "$WORK/share.out" "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" 60)" || fail "qvn share gave no link"
  share_link="$(grep -oE "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" <<<"$line" | head -1)"
  host="${share_link#https://}"
  echo "127.0.0.1 ${host%%/*}" >>"$WORK/hosts"
  wget -q --ca-certificate="$WORK/certs/ca.pem" -O "$WORK/shared.bin" "$share_link" || fail "wget of the share failed"
  cmp "$WORK/site/blob.bin" "$WORK/shared.bin" || fail "shared copy differs"
  kill -INT "$share_pid"
  wait "$share_pid" || fail "qvn share exited with $? after Ctrl+C"
fi
echo "wget_namespace: ok"
