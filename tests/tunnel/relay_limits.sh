#!/usr/bin/env bash
# qvn-relay's bounds without a secret: tunnel count, pending connections that are never
# accepted, idle spliced connections, and unknown names.
source "$(dirname "$0")/lib.sh"
make_certs
start_relay --max-tunnels 1 --max-pending 2 --pending-timeout 1 --idle-timeout 1 --heartbeat-interval 1

/usr/bin/python3 - "$RELAY_PORT" "$WORK/certs/ca.pem" <<'PY'
import socket, ssl, sys, time
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)

def tls(name):
    raw = socket.create_connection(("127.0.0.1", port), timeout=5)
    return ctx.wrap_socket(raw, server_hostname=name)

buffers = {}

def frames(sock, want, limit=5.0):
    """The next `want` frames (fewer on end of stream or time-out); partial frames are kept."""
    data, deadline = buffers.get(id(sock), b""), time.time() + limit
    while data.count(b"\0") < want and time.time() < deadline:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    parts = data.split(b"\0")
    complete, rest = parts[:-1], parts[-1]
    taken, left = complete[:want], complete[want:]
    buffers[id(sock)] = b"".join(f + b"\0" for f in left) + rest
    return [f.decode() for f in taken]

def next_connection(sock):
    for _ in range(20):
        for f in frames(sock, 1):
            if '"Connection"' in f:
                return f.split('"')[3]
    return None

# Without a secret the first message opens the tunnel.
control = tls("0.relay.test")
control.sendall(b'{"Hello": 0}\0')
hello = frames(control, 1)[0]
assert hello.startswith('{"Hello":'), hello
tunnel_port = int(hello.split(":")[1].strip(" }"))

# A second tunnel is over the limit.
second = tls("0.relay.test")
second.sendall(b'{"Hello": 0}\0')
assert "Too many tunnels" in frames(second, 1)[0]

def request(name):
    s = tls(name)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    return s

# Public connections are announced once their request head is in; unaccepted ones are closed
# after the pending timeout, and a third one waiting at the same time is refused with 503.
publics = [request("%d.relay.test" % tunnel_port) for _ in range(2)]
assert next_connection(control) and next_connection(control), "no announcements"
third = tls("%d.relay.test" % tunnel_port)
third.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
assert b" 503 " in third.recv(4096)
for p in publics:
    p.settimeout(5)
    start = time.time()
    assert p.recv(4096) == b"", "pending connection still open"
    assert time.time() - start < 4

# Accepting an unknown id is refused.
data = tls("0.relay.test")
data.sendall(b'{"Accept": "no-such-id"}\0')
assert "Unknown connection" in frames(data, 1)[0]

# An accepted connection gets the request head first; without traffic it is closed by the idle limit.
public = request("%d.relay.test" % tunnel_port)
conn_id = next_connection(control)
assert conn_id, "no announcement"
data = tls("0.relay.test")
data.sendall(('{"Accept": "%s"}\0' % conn_id).encode())
data.settimeout(5)
head = b""
while not head.endswith(b"\r\n\r\n"):
    chunk = data.recv(4096)
    assert chunk, "head not forwarded"
    head += chunk
assert head == b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", head
data.sendall(b"hello")
public.settimeout(5)
assert public.recv(5) == b"hello"
start = time.time()
assert public.recv(4096) == b""
assert time.time() - start < 4, "idle connection kept too long"

# A name outside the domain gets no handshake.
try:
    tls("other.example")
    raise SystemExit("handshake for a foreign name")
except (ssl.SSLError, ConnectionResetError):
    pass

# Heartbeats keep coming on the control connection.
assert any("Heartbeat" in f for f in frames(control, 2, 4))
control.close()
PY
[ $? = 0 ] || fail "limits check failed"
wait_line "$WORK/relay.log" "Tunnel [0-9]+ closed: client disconnected" 5 >/dev/null || fail "tunnel close not logged"
kill -0 "$RELAY_PID" || fail "relay died"
echo "relay_limits: ok"
