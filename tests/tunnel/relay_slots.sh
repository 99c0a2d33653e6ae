#!/usr/bin/env bash
# The relay's slots cannot be taken by one anonymous address: tokens come at a bounded rate per
# address, one address holds a bounded number of tunnels (so a real share still gets one), and
# a tunnel without data connections is reclaimed. Each refusal is logged.
source "$(dirname "$0")/lib.sh"
: "${QVN_BIN:?}"
make_certs
SECRET=slots-test-secret
start_relay --secret "$SECRET" --max-tunnels 3 --max-tunnels-per-source 2 --tokens-per-minute 3 --heartbeat-interval 1

# tunnels.py PORT CA [ARGS]: a hostile client from 127.0.0.2 that fetches tokens and opens
# authenticated tunnels with them.
cat >"$WORK/tunnels.py" <<'PY'
import hashlib, hmac, json, socket, ssl, sys, uuid
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)

def tls(name):
    raw = socket.socket()
    raw.bind(("127.0.0.2", 0))
    raw.settimeout(10)
    raw.connect(("127.0.0.1", port))
    return ctx.wrap_socket(raw, server_hostname=name)

def token():
    s = tls("relay.test")
    s.sendall(b"GET /api/tunnel/token HTTP/1.1\r\nHost: relay.test\r\n\r\n")
    reply = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            break
        reply += chunk
    head, _, body = reply.partition(b"\r\n\r\n")
    status = int(head.split()[1])
    return json.loads(body)["token"] if status == 200 else status

class Control:
    def __init__(self, tok):
        self.sock, self.buf = tls("0.relay.test"), b""
        challenge = self.frame()["Challenge"]
        answer = hmac.new(hashlib.sha256(tok.encode()).digest(), uuid.UUID(challenge).bytes, "sha256").hexdigest()
        self.send({"Authenticate": answer, "token": tok, "role": "ctrl"})
        self.send({"Hello": 0})
    def send(self, message):
        self.sock.sendall(json.dumps(message).encode() + b"\0")
    def frame(self):
        while b"\0" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        frame, _, self.buf = self.buf.partition(b"\0")
        return json.loads(frame)
    def reply(self):
        while True:
            f = self.frame()
            if f != "Heartbeat":
                return f
PY

# Tokens: three at once, then the fourth within the minute is refused.
/usr/bin/python3 - "$RELAY_PORT" "$WORK/certs/ca.pem" "$WORK/tunnels.py" <<'PY' || fail "token rate"
import sys
exec(open(sys.argv[3]).read())
got = [token() for _ in range(4)]
assert all(isinstance(t, str) for t in got[:3]), got
assert got[3] == 429, got
PY
wait_line "$WORK/relay.log" 'Refused 127\.0\.0\.2: token request \(--tokens-per-minute 3\)' 5 >/dev/null || fail "token refusal not logged"

# Tunnels: two from one address, the third refused; they are held while a real share starts.
cat >"$WORK/hostile.py" <<'PY'
import sys
exec(open(sys.argv[3]).read())
tok = sys.argv[4]  # the secret is a token too; the rate limit is shown above
held = []
for _ in range(3):
    c = Control(tok)
    r = c.reply()
    print(json.dumps(r))
    if "Hello" in r:
        held.append(c)
print("held %d" % len(held))
sys.stdin.read()
# Both were still open while the real share started and served.
for c in held:
    c.sock.settimeout(0)
    try:
        assert c.sock.recv(4096), "tunnel closed"
    except ssl.SSLWantReadError:
        pass
print("still held")
PY
mkfifo "$WORK/hold"
/usr/bin/python3 -u "$WORK/hostile.py" "$RELAY_PORT" "$WORK/certs/ca.pem" "$WORK/tunnels.py" "$SECRET" <"$WORK/hold" \
  >"$WORK/hostile.out" 2>&1 &
hostile=$!
PIDS+=($hostile)
exec 9>"$WORK/hold"
wait_line "$WORK/hostile.out" '^held' 30 >/dev/null || fail "hostile client did not finish"
grep -q '^held 2$' "$WORK/hostile.out" || fail "per-address limit not applied: $(cat "$WORK/hostile.out")"
grep -q '"Error": "Too many tunnels from this address"' "$WORK/hostile.out" || fail "third tunnel not refused"
wait_line "$WORK/relay.log" 'Refused 127\.0\.0\.2: Too many tunnels from this address \(--max-tunnels-per-source 2\)' 5 \
  >/dev/null || fail "tunnel refusal not logged"

relay_env
head -c 200003 /dev/urandom >"$WORK/sample.bin"
"$QVN_BIN" share "$WORK/sample.bin" >"$WORK/share.out" 2>&1 9>&- &
SHARE_PID=$!
PIDS+=($SHARE_PID)
line="$(wait_line "$WORK/share.out" "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+|Failed" 60)" || fail "share gave no link"
LINK="$(grep -oE "https://[0-9]+\.$DOMAIN/[A-Za-z0-9_-]+" <<<"$line" | head -1)" || true
[ -n "$LINK" ] || fail "share failed while one address held tunnels: $line"
fetch "$LINK" "$WORK/got.bin"
cmp "$WORK/sample.bin" "$WORK/got.bin" || fail "download differs"
exec 9>&-
wait "$hostile" || fail "hostile tunnels closed early: $(cat "$WORK/hostile.out")"
grep -q '^still held$' "$WORK/hostile.out" || fail "hostile tunnels closed early"
kill -INT "$SHARE_PID"
wait "$SHARE_PID" || fail "share exit status $?"

# Idle tunnels: closed with an Error after the idle time without data connections; one with a
# data connection in progress stays, counted in heartbeats.
kill "$RELAY_PID"
wait "$RELAY_PID" 2>/dev/null || true
start_relay --secret "$SECRET" --tunnel-idle-timeout 2 --idle-timeout 30 --heartbeat-interval 1
/usr/bin/python3 - "$RELAY_PORT" "$WORK/certs/ca.pem" "$WORK/tunnels.py" "$SECRET" <<'PY' || fail "idle reclaim"
import sys
exec(open(sys.argv[3]).read())
tok = sys.argv[4]
idle = Control(tok)
assert "Hello" in idle.reply()
busy = Control(tok)
busy_port = busy.reply()["Hello"]
public = tls("%d.relay.test" % busy_port)
public.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
conn = busy.reply()["Connection"]
data = tls("0.relay.test")
data_buf = b""
while b"\0" not in data_buf:
    data_buf += data.recv(4096)
challenge = json.loads(data_buf.split(b"\0")[0])["Challenge"]
answer = hmac.new(hashlib.sha256(tok.encode()).digest(), uuid.UUID(challenge).bytes, "sha256").hexdigest()
data.sendall(json.dumps({"Authenticate": answer, "token": tok, "role": "data", "port": str(busy_port)}).encode() + b"\0")
data.sendall(json.dumps({"Accept": conn}).encode() + b"\0")
# The idle tunnel gets an Error and its end, well within ten heartbeats.
for _ in range(10):
    error = idle.frame()
    if error != "Heartbeat":
        break
assert isinstance(error, dict) and "without connections" in error.get("Error", ""), error
assert idle.frame() is None, "idle tunnel still open"
# Meanwhile the busy one has had its heartbeats and nothing else.
beats = 0
busy.sock.settimeout(10)
while beats < 4:
    f = busy.frame()
    assert f == "Heartbeat", f
    beats += 1
PY
wait_line "$WORK/relay.log" 'Tunnel [0-9]+ of 127\.0\.0\.2 idle: no data connection for 2 seconds \(--tunnel-idle-timeout\)' 5 \
  >/dev/null || fail "idle reclaim not logged"
echo "relay_slots: ok"
