#!/usr/bin/env bash
# A relay whose hard descriptor limit is low survives running out of descriptors while it
# splices: requests from many addresses, each answered through a real share, and once they are
# gone a real download succeeds again.
# Not for the sanitizer build: its vptr check probes memory through a pipe, so once the relay
# has no descriptor left it calls a valid object's vptr invalid ('member call on address ...
# _Sp_counted_ptr_inplace') and halts the relay.
source "$(dirname "$0")/lib.sh"
: "${QVN_BIN:?}"
make_certs
(ulimit -n 120 && exec "$RELAY_BIN" --domain "$DOMAIN" --listen 127.0.0.1:0 --cert "$WORK/certs/cert.pem" \
  --key "$WORK/certs/key.pem" --secret descriptors-test-secret >"$WORK/relay.out" 2>"$WORK/relay.log") &
RELAY_PID=$!
PIDS+=($RELAY_PID)
line="$(wait_line "$WORK/relay.out" '^qvn-relay listening on')" || fail "relay did not start"
RELAY_PORT="${line##*:}"
RELAY_PORT="${RELAY_PORT%% *}"
relay_env
head -c 1000003 /dev/urandom >"$WORK/sample.bin"
"$QVN_BIN" share "$WORK/sample.bin" >"$WORK/share.out" 2>&1 &
PIDS+=($!)
line="$(wait_line "$WORK/share.out" "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" 60)" || fail "no link"
LINK="$(grep -oE "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" <<<"$line" | head -1)"
public="${LINK#https://}"
public="${public%%/*}"

# 12 addresses, 30 connections each, every one sending a request for the file and reading nothing.
/usr/bin/python3 -u - "$RELAY_PORT" "$WORK/certs/ca.pem" "$public" "${LINK#https://*/}" <<'PY' >"$WORK/load.out" 2>&1
import socket, ssl, sys
port, ca, name, uid = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ctx = ssl.create_default_context(cafile=ca)
held, failed = [], 0
for source in range(2, 14):
    for _ in range(30):
        raw = socket.socket()
        raw.bind(("127.0.0.%d" % source, 0))
        raw.settimeout(5)
        try:
            raw.connect(("127.0.0.1", port))
            s = ctx.wrap_socket(raw, server_hostname=name)
            s.sendall(("GET /%s HTTP/1.1\r\nHost: %s\r\n\r\n" % (uid, name)).encode())
            held.append(s)
        except (ssl.SSLError, OSError):
            failed += 1
            raw.close()
# Whatever came back, every connection has had its chance to be spliced.
for s in held:
    try:
        s.recv(1)
    except OSError:
        pass
print("held %d failed %d" % (len(held), failed))
PY
echo "load: $(cat "$WORK/load.out")"
kill -0 "$RELAY_PID" 2>/dev/null || fail "relay died under the load"
fetch "$LINK" "$WORK/got.bin" --max-time 60 || fail "download after the load failed"
cmp "$WORK/sample.bin" "$WORK/got.bin" || fail "download differs"
echo "relay_descriptors: ok"
