#!/usr/bin/env bash
# A whole tunnel on one machine: qvn-relay with a local CA, the runner exposing a plain HTTP
# server, and curl fetching through the public HTTPS link; plus the relay's refusals.
source "$(dirname "$0")/lib.sh"
make_certs
start_relay --secret "relay-secret-for-tests" --heartbeat-interval 1
mkdir -p "$WORK/site"
head -c 3000001 /dev/urandom >"$WORK/site/blob.bin"
start_http "$WORK/site"
start_expose "$HTTP_PORT"
[[ "$LINK" =~ ^https://[0-9]+\.relay\.test/$ ]] || fail "unexpected link $LINK"
echo "link: $LINK"

# Whole file and a range, byte-identical.
fetch "${LINK}blob.bin" "$WORK/got.bin"
cmp "$WORK/site/blob.bin" "$WORK/got.bin" || fail "whole file differs"
fetch "${LINK}blob.bin" "$WORK/range.bin" -r 1000000-1999999
cmp <(tail -c +1000001 "$WORK/site/blob.bin" | head -c 1000000) "$WORK/range.bin" || fail "range differs"

# Several at once through the one tunnel.
for i in $(seq 1 12); do fetch "${LINK}blob.bin" "$WORK/par$i.bin" & done
wait_all=0
for job in $(jobs -p); do
  [[ " ${PIDS[*]} " == *" $job "* ]] && continue
  wait "$job" || wait_all=1
done
[ "$wait_all" = 0 ] || fail "a parallel download failed"
for i in $(seq 1 12); do cmp -s "$WORK/site/blob.bin" "$WORK/par$i.bin" || fail "parallel $i differs"; done

# The bare domain answers, and its token endpoint issues tokens.
code="$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/certs/ca.pem" --connect-to "::127.0.0.1:$RELAY_PORT" "https://$DOMAIN/")"
[ "$code" = 200 ] || fail "GET / gave $code"
fetch "https://$DOMAIN/api/tunnel/token" "$WORK/token.json"
/usr/bin/python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["token"] and d["expires_in"]==300' "$WORK/token.json" \
  || fail "token answer malformed"

# Unknown tunnel: 404. Wrong certificate trust: curl refuses, relay logs the failed handshake.
code="$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/certs/ca.pem" --connect-to "::127.0.0.1:$RELAY_PORT" "https://1.$DOMAIN/")"
[ "$code" = 404 ] || fail "unknown tunnel gave $code"
# A browser there gets a page saying the share is gone; other clients keep plain text.
for accept in "text/html,application/xhtml+xml,*/*;q=0.8|text/html|ended or never existed" "*/*|text/plain|No tunnel"; do
  IFS='|' read -r want type text <<<"$accept"
  got="$(curl -s -D "$WORK/gone.head" -o "$WORK/gone.body" -w '%{http_code} %{content_type}' -H "Accept: $want" \
    --cacert "$WORK/certs/ca.pem" --connect-to "::127.0.0.1:$RELAY_PORT" "https://1.$DOMAIN/AbC123xy")"
  [[ "$got" == "404 $type"* ]] || fail "unknown tunnel for Accept $want gave $got"
  grep -q "$text" "$WORK/gone.body" || fail "unknown tunnel for Accept $want: $(head -c 300 "$WORK/gone.body")"
done
if curl -s -o /dev/null --connect-to "::127.0.0.1:$RELAY_PORT" "https://$DOMAIN/" 2>/dev/null; then fail "untrusted cert accepted"; fi
wait_line "$WORK/relay.log" 'TLS handshake from .* failed' 5 >/dev/null || fail "relay did not log the refused handshake"

# Garbage, an oversized frame and an abrupt disconnect on the protocol endpoint; the relay lives on.
/usr/bin/python3 - "$RELAY_PORT" "$WORK/certs/ca.pem" <<'PY'
import socket, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)
for payload in [b"\xff\xfe garbage\x00", b"{" + b"x" * 10000 + b"\x00", b'{"Hello": 0}\x00', b""]:
    with socket.create_connection(("127.0.0.1", port)) as raw:
        with ctx.wrap_socket(raw, server_hostname="0.relay.test") as s:
            s.settimeout(5)
            first = s.recv(4096)
            assert b"Challenge" in first, first
            if payload:
                s.sendall(payload)
                try:
                    reply = s.recv(4096)
                except (ConnectionResetError, ssl.SSLError):
                    reply = b""
                assert b"Hello" not in reply, reply
# A plain-TCP client that hangs up mid-handshake.
with socket.create_connection(("127.0.0.1", port)) as raw:
    raw.sendall(b"\x16\x03\x01\x00\x05hello")
PY
kill -0 "$RELAY_PID" || fail "relay died on bad input"
fetch "${LINK}blob.bin" "$WORK/after.bin"
cmp -s "$WORK/site/blob.bin" "$WORK/after.bin" || fail "tunnel broken after bad input"


# Ctrl+C on the runner stops the tunnel: its link answers 404 afterwards.
kill -INT "$EXPOSE_PID"
wait "$EXPOSE_PID" || fail "runner did not exit 0 after SIGINT"
grep -q '^STOPPED' "$WORK/expose.out" || fail "runner did not report stopping"
wait_line "$WORK/relay.log" 'Tunnel [0-9]+ closed' 5 >/dev/null || fail "relay did not see the tunnel close"
code="$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/certs/ca.pem" --connect-to "::127.0.0.1:$RELAY_PORT" "$LINK")"
[ "$code" = 404 ] || fail "stopped tunnel still answers ($code)"
echo "relay_e2e: ok"
