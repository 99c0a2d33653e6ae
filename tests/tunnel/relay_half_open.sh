#!/usr/bin/env bash
# Hundreds of TLS connections from one source that never send a request do not reach the sharer
# (which has the common limit of 1,024 descriptors) nor keep a real download through the relay
# from succeeding; the relay refuses the excess, says so in its log, and closes silent ones.
source "$(dirname "$0")/lib.sh"
: "${QVN_BIN:?}"
make_certs
# A low soft limit that the relay raises to the hard one at start-up.
hard="$(ulimit -Hn)"
(ulimit -Sn 256 && exec "$RELAY_BIN" --domain "$DOMAIN" --listen 127.0.0.1:0 --cert "$WORK/certs/cert.pem" \
  --key "$WORK/certs/key.pem" --secret half-open-test-secret --max-unready-per-source 32 --handshake-timeout 60 --log-level debug \
  >"$WORK/relay.out" 2>"$WORK/relay.log") &
RELAY_PID=$!
PIDS+=($RELAY_PID)
line="$(wait_line "$WORK/relay.out" '^qvn-relay listening on')" || fail "relay did not start"
RELAY_PORT="${line##*:}"
RELAY_PORT="${RELAY_PORT%% *}"
if [ "$hard" != unlimited ] && [ "$hard" -gt 256 ]; then
  wait_line "$WORK/relay.log" "descriptor limit raised from 256 to $hard" 5 >/dev/null || fail "limit not raised"
fi
relay_env

head -c 3000017 /dev/urandom >"$WORK/sample.bin"
(ulimit -Sn 1024 && exec "$QVN_BIN" share "$WORK/sample.bin") >"$WORK/share.out" 2>&1 &
PIDS+=($!)
line="$(wait_line "$WORK/share.out" "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" 60)" || fail "no link"
LINK="$(grep -oE "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" <<<"$line" | head -1)"
public="${LINK#https://}"
public="${public%%/*}"

# 400 handshakes from 127.0.0.2 that then stay silent, held open until stdin ends.
cat >"$WORK/attack.py" <<'PY'
import socket, ssl, sys
port, ca, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
held, refused = [], 0
for _ in range(400):
    raw = socket.socket()
    raw.bind(("127.0.0.2", 0))
    raw.settimeout(10)
    try:
        raw.connect(("127.0.0.1", port))
        held.append(ctx.wrap_socket(raw, server_hostname=name))
    except (ssl.SSLError, OSError):
        refused += 1
        raw.close()
print("held %d refused %d" % (len(held), refused))
sys.stdin.read()
PY
mkfifo "$WORK/hold"
/usr/bin/python3 -u "$WORK/attack.py" "$RELAY_PORT" "$WORK/certs/ca.pem" "$public" <"$WORK/hold" >"$WORK/attack.out" 2>&1 &
attack=$!
PIDS+=($attack)
exec 9>"$WORK/hold"
wait_line "$WORK/attack.out" '^held' 60 >/dev/null || fail "attack did not finish"
echo "attack: $(cat "$WORK/attack.out")"

# None of them reached the sharer: each would have cost it three descriptors.
handed="$(grep -cE 'Connection [0-9a-f-]+ for tunnel [0-9]+ accepted' "$WORK/relay.log" || true)"
[ "$handed" = 0 ] || fail "$handed silent connections were handed to the sharer"

# While they are held, a real download succeeds.
fetch "$LINK" "$WORK/got.bin" --max-time 30 || fail "download failed while connections were held"
cmp "$WORK/sample.bin" "$WORK/got.bin" || fail "download differs"
wait_line "$WORK/relay.log" "Refused 127\.0\.0\.2: .*unready-per-source" 5 >/dev/null || fail "refusal not logged"
held="$(ss -Htn state established src 127.0.0.2 | wc -l)"
[ "$held" = 32 ] || fail "$held connections from 127.0.0.2 open after the download, not 32"
exec 9>&-
wait "$attack" || true
kill "$RELAY_PID"
wait "$RELAY_PID" 2>/dev/null || true

# Time-outs, on a relay of their own so that the ones above stayed open.
start_relay --max-unready-per-source 32 --handshake-timeout 1

# Plain TCP connections that never start TLS count the same way.
/usr/bin/python3 - "$RELAY_PORT" <<'PY' || fail "raw connections"
import socket, sys
held = []
for _ in range(40):
    s = socket.socket()
    s.bind(("127.0.0.3", 0))
    s.connect(("127.0.0.1", int(sys.argv[1])))
    held.append(s)
# The relay closes the ones over the limit at once, the rest at the time-out.
for s in held:
    s.settimeout(30)
    assert s.recv(1) == b""
PY
wait_line "$WORK/relay.log" "Refused 127\.0\.0\.3: .*unready-per-source 32" 5 >/dev/null || fail "raw refusal not logged"

# A silent connection is closed after the handshake time-out.
/usr/bin/python3 - "$RELAY_PORT" "$WORK/certs/ca.pem" "$public" <<'PY' || fail "silent connection kept open"
import socket, ssl, sys
port, ca, name = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.create_default_context(cafile=ca)
s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30), server_hostname=name)
assert s.recv(1) == b""
PY
echo "relay_half_open: ok"
