"""Relays that trust the service's tokens, checked with the relay protocol itself: a token the
service issued for this relay opens a tunnel; an expired one, one for another relay and one signed
by another service are refused; the relay's own --secret still works beside the service's tokens;
and an open relay needs none."""
import hashlib
import hmac
import json
import os
import socket
import ssl
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

netns.own_resolver_or_skip()

from relays_lab import RelayLab  # noqa: E402
import qvnlab  # noqa: E402

NAMES = {"alpha.test": ("127.0.0.21", 0), "beta.test": ("127.0.0.22", 0), "open.test": ("127.0.0.23", 0)}
SECRET = "relay-own-secret-0123"

lab = RelayLab("relay_tokens_e2e", NAMES)
lab.start_service(["alpha.test", "beta.test"], extra=["--tunnel-token-lifetime", "2"])
alpha_log = lab.start_relay("alpha.test", extra=["--secret", SECRET])
lab.start_relay("open.test", trust_service=False)


def frames(sock):
    buffer = b""
    while True:
        while b"\0" in buffer:
            frame, buffer = buffer.split(b"\0", 1)
            yield json.loads(frame)
        data = sock.recv(4096)
        if not data:
            return
        buffer += data


def open_tunnel(relay, token):
    """The relay's first answer to a control connection that answers the challenge with token (or
    sends Hello at once when the relay asks nothing): {"Hello": port} or {"Error": ...}."""
    context = ssl.create_default_context(cafile=lab.bundle)  # the bundle grows with each relay started
    with socket.create_connection((f"0.{relay}", 443), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname=f"0.{relay}") as tls:
            incoming = frames(tls)
            if token is not None:
                challenge = next(incoming)["Challenge"]
                key = hashlib.sha256(token.encode()).digest()
                answer = hmac.new(key, uuid.UUID(challenge).bytes, hashlib.sha256).hexdigest()
                tls.sendall(json.dumps({"Authenticate": answer, "token": token, "role": "ctrl"}).encode() + b"\0")
            tls.sendall(json.dumps({"Hello": 0}).encode() + b"\0")
            for message in incoming:
                if message != "Heartbeat":
                    return message
    return None


def service_token(relay=None, url=None):
    query = f"?relay={relay}" if relay else ""
    r = subprocess.run(["curl", "-sS", "--fail", f"{url or lab.url}/api/tunnel/token{query}"], capture_output=True,
                       text=True)
    lab.check("token request", r.returncode == 0, r.stderr)
    answer = json.loads(r.stdout or "{}")
    lab.check("token answer", answer.get("expires_in") == 2 or url, repr(answer.keys()))
    return answer.get("token", ""), time.time()


def opened(answer):
    return isinstance(answer, dict) and isinstance(answer.get("Hello"), int) and answer["Hello"] > 0


for_alpha, _ = service_token("alpha.test")
for_all, _ = service_token()
for_beta, _ = service_token("beta.test")
lab.check("issued for alpha opens alpha", opened(open_tunnel("alpha.test", for_alpha)), "")
lab.check("issued for every relay opens alpha", opened(open_tunnel("alpha.test", for_all)), "")
refused = open_tunnel("alpha.test", for_beta)
lab.check("issued for beta: refused", refused == {"Error": "Invalid or expired token"}, repr(refused))
lab.check("issued for beta: logged", qvnlab.wait_for(alpha_log, r"Service token from \S+ refused: issued for another "
                                                                 r"relay", 10) is not None, qvnlab.read(alpha_log)[-1500:])
lab.check("own secret still works", opened(open_tunnel("alpha.test", SECRET)), "")
lab.check("a wrong secret does not", open_tunnel("alpha.test", "not-the-secret") == {"Error": "Invalid or expired token"},
          "")
unknown = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                          f"{lab.url}/api/tunnel/token?relay=gamma.test"], capture_output=True, text=True).stdout
lab.check("no token for a relay the service does not have", unknown == "404", unknown)

# Expiry: the same token, once the clock has passed its end (two seconds, in whole seconds).
expiring, issued = service_token("alpha.test")
lab.check("fresh token opens alpha", opened(open_tunnel("alpha.test", expiring)), "")
while time.time() < issued + 3.5:
    time.sleep(0.2)
refused = open_tunnel("alpha.test", expiring)
lab.check("expired: refused", refused == {"Error": "Invalid or expired token"}, repr(refused))
lab.check("expired: logged", qvnlab.wait_for(alpha_log, r"Service token from \S+ refused: expired", 10) is not None,
          qvnlab.read(alpha_log)[-1500:])

# A token of another service (another tunnel key) for the same relay name.
other = os.path.join(lab.work, "other-service")
os.makedirs(other)
other_port = __import__("relays_lab").free_port()
with open(os.path.join(lab.work, "other.log"), "w") as f:
    p = subprocess.Popen([lab_service := os.path.join(os.environ["QVN_BINARY_DIR"], "qvn-service"), "--listen",
                          f"127.0.0.1:{other_port}", "--public-url", f"http://127.0.0.1:{other_port}", "--data-dir",
                          other, "--relay", "alpha.test"], stdout=f, stderr=subprocess.STDOUT)
lab.procs.append(p)
qvnlab.wait_for(os.path.join(lab.work, "other.log"), r"qvn-service listening on ", 30, p)
forged, _ = service_token("alpha.test", url=f"http://127.0.0.1:{other_port}")
refused = open_tunnel("alpha.test", forged)
lab.check("another service's token: refused", refused == {"Error": "Invalid or expired token"}, repr(refused))

# A relay that trusts only the service hands out no tokens of its own.
lab.start_relay("beta.test")
r = subprocess.run(["curl", "-s", "--cacert", lab.bundle, "-w", " %{http_code}", "https://beta.test/api/tunnel/token"],
                   capture_output=True, text=True)
lab.check("service-only relay issues no tokens", r.stdout.endswith(" 404") and '"token"' not in r.stdout, r.stdout)
fresh_beta, _ = service_token("beta.test")  # the first has expired by now
lab.check("service-only relay takes the service's", opened(open_tunnel("beta.test", fresh_beta)), "")
lab.check("service-only relay asks for a token", open_tunnel("beta.test", SECRET) == {"Error": "Invalid or expired token"},
          "")

# The open relay asks nothing.
lab.check("open relay", opened(open_tunnel("open.test", None)), "")

lab.finish()
