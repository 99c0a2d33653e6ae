#!/usr/bin/env bash
# qvn-relay takes frames from anyone who connects: one nested far beyond any message of the
# protocol is refused as undecodable, and the relay goes on serving.
source "$(dirname "$0")/lib.sh"
make_certs
start_relay

/usr/bin/python3 - "$RELAY_PORT" "$WORK/certs/ca.pem" <<'PY' || fail "relay answered the nested frame"
import socket, ssl, sys
port, ca = int(sys.argv[1]), sys.argv[2]
ctx = ssl.create_default_context(cafile=ca)

def exchange(frame):
    """Everything the relay sends back until it closes (or the first complete frame)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock = ctx.wrap_socket(raw, server_hostname="0.relay.test")
    sock.sendall(frame + b"\0")
    data = b""
    while b"\0" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            break
        data += chunk
    sock.close()
    return data

# Within the relay's frame limit, deeper than any message has reason to be.
deep = b"[" * 1500 + b"]" * 1500
assert exchange(deep) == b"", "the nested frame was read as a message"
# A real first message is still served.
hello = exchange(b'{"Hello": 0}')
assert hello.startswith(b'{"Hello":'), hello
PY
grep -q "nested deeper than" "$WORK/relay.log" || fail "no decode error logged for the nested frame"
kill -0 "$RELAY_PID" || fail "relay is gone"
echo "relay_json_depth: ok"
