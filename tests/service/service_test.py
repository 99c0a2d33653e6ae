#!/usr/bin/env python3
"""qvn-service end to end on loopback: the real binary, a real SMTP sink (aiosmtpd), requests signed
and keys made with python3-cryptography, authorizations sealed by the client's own CryptoInterface
(service-client-blob) and tokens checked by an independent PASETO implementation (npm paseto).

usage: service_test.py CASE   (login, web_login, signed_refusals, login_refusals, code_expiry,
                               key_rotation, restart_and_options)

With QVN_TEST_DATABASE set (tests/support/pgcluster.py does) the service keeps its state and keys in
that PostgreSQL database instead of SQLite and key files in its data directory.
"""
import base64
import hashlib
import http.cookiejar
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

from aiosmtpd.controller import Controller
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

BIN = os.environ["QVN_BINARY_DIR"]
ROOT = os.environ["QVN_SOURCE_ROOT"]
SERVICE = os.path.join(BIN, "qvn-service")
BLOB = os.path.join(BIN, "tests", "service", "service-client-blob")
INTEROP = os.path.join(ROOT, "tests", "crypto", "paseto-interop", "interop.mjs")
CLIENT_VERSION = "3.7.0"
DATABASE = os.environ.get("QVN_TEST_DATABASE", "")
STORE_OPTIONS = ("--database", DATABASE) if DATABASE else ()


def fail(message):
    raise AssertionError(message)


def check(condition, message):
    if not condition:
        fail(message)


def b64(data):
    return base64.b64encode(data).decode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MailSink:
    """aiosmtpd handler that keeps every message and wakes waiters."""

    def __init__(self):
        self.cond = threading.Condition()
        self.messages = []

    async def handle_DATA(self, server, session, envelope):
        with self.cond:
            self.messages.append((list(envelope.rcpt_tos), envelope.content.decode()))
            self.cond.notify_all()
        return "250 Message accepted"

    def wait_message(self, to, index, timeout=20):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                mine = [text for rcpts, text in self.messages if to in rcpts]
                if len(mine) > index:
                    return mine[index]
                left = deadline - time.monotonic()
                check(left > 0, f"no mail #{index + 1} to {to}")
                self.cond.wait(left)

    def wait_code(self, to, index=0):
        text = self.wait_message(to, index)
        body = text.split("\n\n", 1)[1] if "\n\n" in text else text.split("\r\n\r\n", 1)[1]
        match = re.search(r"\b(\d{6})\b", body)
        check(match, f"no six-digit code in the mail body: {body!r}")
        return match.group(1)


class Service:
    def __init__(self, data_dir, smtp_port=None, extra=()):
        self.data_dir = data_dir
        self.log_path = os.path.join(os.path.dirname(data_dir), "service-%d.log" % time.monotonic_ns())
        args = [SERVICE, "--listen", "127.0.0.1:0", "--public-url", "http://service.test", "--data-dir", data_dir,
                "--min-version", "3.6.0", *STORE_OPTIONS, *extra]
        if smtp_port:
            args += ["--smtp", f"smtp://127.0.0.1:{smtp_port}", "--mail-from", "noreply@service.test"]
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self.proc.stdout.readline()
        match = re.fullmatch(r"qvn-service listening on 127\.0\.0\.1:(\d+) for http://service\.test\n", line)
        check(match, f"unexpected first line {line!r}; log: {self.log_text()}")
        self.base = f"http://127.0.0.1:{match.group(1)}"

    def log_text(self):
        self.log.flush()
        with open(self.log_path) as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        rc = self.proc.wait(30)
        self.log.close()
        check(rc == 0, f"service exited with {rc}")

    def endorsement_public(self):
        with open(os.path.join(self.data_dir, "endorsement.pub")) as f:
            return f.read().strip()


class Client:
    """One cookie-keeping HTTP client, as a browser or the CLI's form posts use."""

    def __init__(self, base):
        self.base = base
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))

    def request(self, method, path, body=None, headers=None):
        req = urllib.request.Request(self.base + path, data=body, method=method, headers=headers or {})
        try:
            with self.opener.open(req, timeout=15) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def json(self, method, path, body=None, headers=None):
        data = None if body is None else json.dumps(body).encode()
        h = {"Content-Type": "application/json", **(headers or {})}
        status, text = self.request(method, path, data, h)
        try:
            return status, json.loads(text)
        except ValueError:
            fail(f"{method} {path} -> {status}, not JSON: {text[:200]!r}")

    def page_token(self, path):
        status, page = self.request("GET", path)
        check(status == 200, f"GET {path} -> {status}")
        match = re.search(r'name="csrfmiddlewaretoken" value="(.+?)"', page)
        check(match, f"no form token in {path}")
        return match.group(1), page

    def form_post(self, path, fields, token=True):
        if token:
            value, _ = self.page_token(path)
            fields = {**fields, "csrfmiddlewaretoken": value}
        return self.request("POST", path.split("?")[0], urllib.parse.urlencode(fields).encode(),
                            {"Content-Type": "application/x-www-form-urlencoded", "Referer": self.base + path})


class Device:
    def __init__(self):
        self.key = ec.generate_private_key(ec.SECP384R1())
        self.private = b64(self.key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                                  serialization.NoEncryption()))
        self.public = b64(self.key.public_key().public_bytes(serialization.Encoding.DER,
                                                              serialization.PublicFormat.SubjectPublicKeyInfo))
        self.id = os.urandom(16).hex()

    def sign(self, text):
        return b64(self.key.sign(text.encode() if isinstance(text, str) else text, ec.ECDSA(hashes.SHA256())))


def stored_secret(data_dir, name):
    """A private key as the service keeps it: a file of the data directory, or a row of the database."""
    if not DATABASE:
        with open(os.path.join(data_dir, name + ".key")) as f:
            return f.read().strip()
    out = subprocess.run(["psql", "-X", "-A", "-t", "-d", DATABASE, "-c",
                          f"SELECT value FROM secrets WHERE name = '{name}'"], capture_output=True, text=True, timeout=30)
    check(out.returncode == 0 and out.stdout.strip(), f"psql: {out.stderr}")
    return out.stdout.strip()


def blob(*args):
    out = subprocess.run([BLOB, *args], capture_output=True, text=True, timeout=30)
    check(out.returncode == 0, f"service-client-blob {args[0]}: {out.stderr}")
    return out.stdout.strip()


def paseto_claims(token, public_key):
    """Claims of a token as an independent implementation verifies them (it also refuses expired ones)."""
    env = {**os.environ, "PASETO_MODE": "verify", "PASETO_KEY": public_key, "PASETO_TOKEN": token}
    out = subprocess.run(["node", INTEROP], env=env, capture_output=True, text=True, timeout=60)
    check(out.returncode == 0, f"npm paseto refused the token: {out.stderr.strip()[-300:]}")
    return json.loads(out.stdout)


def paseto_sign(private_key_b64, claims):
    """v3.public by hand, for tokens the service would never issue (expired ones)."""
    key = serialization.load_der_private_key(base64.b64decode(private_key_b64), None)
    numbers = key.public_key().public_numbers()
    compressed = bytes([2 + (numbers.y & 1)]) + numbers.x.to_bytes(48, "big")

    def pae(*pieces):
        out = len(pieces).to_bytes(8, "little")
        for p in pieces:
            out += len(p).to_bytes(8, "little") + p
        return out

    header = b"v3.public."
    message = json.dumps(claims).encode()
    r, s = decode_dss_signature(key.sign(pae(compressed, header, message, b"", b""), ec.ECDSA(hashes.SHA384())))
    signature = r.to_bytes(48, "big") + s.to_bytes(48, "big")
    return "v3.public." + base64.urlsafe_b64encode(message + signature).decode().rstrip("=")


def check_voucher(token, server_key, voucher, endorsement):
    digest = hashlib.sha256((token + server_key).encode()).digest()
    public = serialization.load_der_public_key(base64.b64decode(endorsement))
    try:
        public.verify(base64.b64decode(voucher), digest, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        fail("voucher does not verify with python3-cryptography")
    check(blob("voucher", token, server_key, voucher, endorsement) == "ok", "the client's voucher check refused")


def body_hash(body):
    covered = body if len(body) <= 256 else body[:128] + body[-128:]
    return hashlib.blake2b(covered, digest_size=64).hexdigest()


def signed_headers(token, device, method, path, body=b"", timestamp=None, hashed=None):
    ts = str(int(time.time()) if timestamp is None else timestamp)
    canonical = f"{method} {path}\n{ts}\n{body_hash(body if hashed is None else hashed)}"
    return {"Authorization": "Bearer " + token, "X-QVN-Timestamp": ts, "X-QVN-Signature": device.sign(canonical),
            "Content-Type": "application/json"}


def poll(client, device, **extra):
    query = urllib.parse.urlencode({"deviceId": device.id, "clientVersion": CLIENT_VERSION, **extra})
    return client.json("GET", "/user/authentication?" + query)


def check_login_result(svc, result, email, device):
    for name in ("email", "token", "serverPublicKey", "voucher"):
        check(name in result, f"login result lacks {name}: {result}")
    claims = paseto_claims(result["token"], svc.endorsement_public())
    check(claims["email"] == email and claims["deviceId"] == device.id, f"claims {claims}")
    check(re.fullmatch(r"[0-9a-f]{32}", claims["serialNumber"]) and claims["nonce"], f"claims {claims}")
    check_voucher(result["token"], result["serverPublicKey"], result["voucher"], svc.endorsement_public())
    return claims


def bind(client, device, token, claims):
    signature = device.sign(claims["nonce"] + device.id + claims["serialNumber"])
    return client.json("POST", "/api/device/login",
                       {"deviceId": device.id, "clientPublicKey": device.public, "signature": signature,
                        "serialNumber": claims["serialNumber"]},
                       {"Authorization": "Bearer " + token})


def cli_login(svc, sink, email, device, mail_index=0):
    """The console login: e-mail step, code from the mail, poll, verification and device binding."""
    client = Client(svc.base)
    status, text = client.form_post("/user/login", {"email": email, "source": "cli"})
    check(status == 200, f"e-mail step -> {status} {text}")
    query_token = json.loads(text)["token"]
    status, pending = poll(client, device, token=query_token, email=email)
    check(status == 200 and "token" not in pending, f"poll before the code gave {status} {pending}")
    code = sink.wait_code(email, mail_index)
    status, text = client.form_post("/user/login/otp", {"otp": code, "email": email})
    check(status == 200 and json.loads(text)["success"] is True, f"code step -> {status} {text}")
    status, result = poll(client, device, token=query_token, email=email)
    check(status == 200, f"poll -> {status} {result}")
    claims = check_login_result(svc, result, email, device)
    status, bound = bind(client, device, result["token"], claims)
    check(status == 200 and "token" in bound and isinstance(bound["serverTime"], int), f"binding -> {bound}")
    check(abs(bound["serverTime"] - time.time()) < 60, "serverTime is not the service's clock")
    return {"client": client, "claims": claims, "session": bound["token"], "result": result,
            "query_token": query_token, "code": code}


def authorize(client, device, serial, server_key):
    payload = f"{device.id}:{serial}:{CLIENT_VERSION}:{device.public}"
    sealed = blob("encrypt", server_key, payload)
    return client.json("POST", "/user/authentication", {"encryptedPayload": sealed, "signature": device.sign(sealed)})


class World:
    def __init__(self, smtp=True, extra=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="qvn-service-")
        self.data_dir = os.path.join(self.tmp.name, "data")
        self.sink = MailSink()
        self.controller = None
        port = None
        if smtp:
            port = free_port()
            self.controller = Controller(self.sink, hostname="127.0.0.1", port=port)
            self.controller.start()
        self.smtp_port = port
        self.svc = Service(self.data_dir, port, extra)

    def close(self):
        self.svc.stop()
        if self.controller:
            self.controller.stop()
        self.tmp.cleanup()


# --- cases -----------------------------------------------------------------------------------------

def case_login(world):
    svc, sink = world.svc, world.sink
    device = Device()
    login = cli_login(svc, sink, "alice@example.org", device)
    client, claims = login["client"], login["claims"]
    mail = sink.wait_message("alice@example.org", 0)
    check("Subject: Your login code" in mail and login["code"] in mail, "code mail")
    check(login["code"] not in svc.log_text(), "the code reached the log although SMTP is configured")
    check("clients_set=QVN_ENDORSEMENT_KEY=" + svc.endorsement_public().strip() in svc.log_text(),
          "the log does not name the endorsement key clients must set")

    session = paseto_claims(login["session"], svc.endorsement_public())
    check(session["deviceId"] == device.id and session["serialNumber"] == claims["serialNumber"], f"{session}")
    check(session["nonce"] != claims["nonce"], "the session token reuses the binding nonce")

    serial = claims["serialNumber"]
    status, user = client.json("GET", f"/api/user/{serial}")
    check(status == 200 and user == {"result": True, "user": "alice", "email": "alice@example.org"}, f"{user}")
    status, version = client.json("GET", "/version?format=json")
    check(status == 200 and version == {"version": "3.7.0", "minimum": "3.6.0"}, f"{version}")
    status, key = client.json("GET", "/api/server/key")
    check(status == 200 and key["serverPublicKey"] == login["result"]["serverPublicKey"], "server key")
    status, text = client.request("GET", "/user/settings")
    check(status == 200 and "<html" in text, "settings page")

    status, reply = client.json("GET", "/api/upload?fileName=a&fileSize=3", None,
                                signed_headers(login["session"], device, "GET", "/api/upload"))
    check(status == 200 and reply["success"] is False and "uploads" in reply["message"], f"signed GET {reply}")

    # Silent authorization on a later run, then binding again with its token.
    status, result = authorize(client, device, serial, key["serverPublicKey"])
    check(status == 200, f"authorization -> {status} {result}")
    again = check_login_result(svc, result, "alice@example.org", device)
    status, bound = bind(client, device, result["token"], again)
    check(status == 200 and "token" in bound, f"rebinding -> {bound}")

    for name in ("endorsement.key", "server.key", "form.key"):
        path = os.path.join(world.data_dir, name)
        if DATABASE:  # the database holds them, so that every instance on it has the same
            check(not os.path.exists(path), f"{name} written to the data directory beside the database")
        else:
            mode = os.stat(path).st_mode & 0o777
            check(mode == 0o600, f"{name} has mode {oct(mode)}")
    check(len(svc.endorsement_public()) == 160, "endorsement.pub is not one P-384 SubjectPublicKeyInfo")


def case_web_login(world):
    svc = world.svc
    check("for local use only" in svc.log_text(), "no warning that codes go to the log")
    device, window = Device(), os.urandom(16).hex()
    browser, cli = Client(svc.base), Client(svc.base)
    token, page = browser.page_token(f"/device/register?deviceId={device.id}&session={window}")
    check(f'value="{window}"' in page, "the register page does not carry the window")
    fields = {"email": "web@example.org", "source": "web", "session": window, "csrfmiddlewaretoken": token}
    status, otp_page = browser.request("POST", "/user/login", urllib.parse.urlencode(fields).encode(),
                                       {"Content-Type": "application/x-www-form-urlencoded"})
    check(status == 200 and 'name="otp"' in otp_page, f"login form -> {status}")
    status, pending = poll(cli, device, session=window)
    check(status == 200 and "token" not in pending, f"poll before the code {pending}")

    match = None
    deadline = time.monotonic() + 20
    while not match:
        match = re.search(r"event=code_not_mailed email=web@example\.org code=(\d{6})", svc.log_text())
        check(match or time.monotonic() < deadline, "the code never reached the log")
        if not match:
            time.sleep(0.05)
    form_token = re.search(r'name="csrfmiddlewaretoken" value="(.+?)"', otp_page).group(1)
    fields = {"otp": match.group(1), "email": "web@example.org", "source": "web", "csrfmiddlewaretoken": form_token}
    status, done = browser.request("POST", "/user/login/otp", urllib.parse.urlencode(fields).encode(),
                                   {"Content-Type": "application/x-www-form-urlencoded"})
    check(status == 200 and "logged in" in done, f"code page -> {status} {done[:200]}")

    status, first = poll(cli, device, session=window)
    check(status == 200 and first.get("email") == "web@example.org" and "token" in first, f"window poll {first}")
    status, result = poll(cli, device, token=first["token"], email=first["email"])
    check(status == 200, f"result poll {result}")
    claims = check_login_result(svc, result, "web@example.org", device)
    status, bound = bind(cli, device, result["token"], claims)
    check(status == 200 and "token" in bound, f"binding {bound}")


def case_signed_refusals(world):
    svc, sink = world.svc, world.sink
    a, b = Device(), Device()
    la = cli_login(svc, sink, "a@example.org", a)
    lb = cli_login(svc, sink, "b@example.org", b)
    client = la["client"]
    now = int(time.time())
    endorsement_key = stored_secret(world.data_dir, "endorsement")
    base_claims = {"email": "a@example.org", "deviceId": a.id, "nonce": "00" * 16,
                   "serialNumber": la["claims"]["serialNumber"], "purpose": "session"}
    iso = lambda t: time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t))
    expired = paseto_sign(endorsement_key, {**base_claims, "iat": iso(now - 7200), "exp": iso(now - 60)})
    foreign = paseto_sign(Device().private, {**base_claims, "iat": iso(now), "exp": iso(now + 3600)})
    long_body = bytes(range(256)) + b"0123456789abcdef" * 4
    middle_changed = long_body[:150] + b"X" + long_body[151:]
    last_changed = long_body[:-1] + b"X"

    H = signed_headers
    cases = [
        # name, headers, body, expected status, message fragment
        ("valid", H(la["session"], a, "GET", "/api/upload"), None, 200, "uploads"),
        ("expired token", H(expired, a, "GET", "/api/upload"), None, 401, "expired"),
        ("token signed by another key", H(foreign, a, "GET", "/api/upload"), None, 401, "Invalid session token"),
        ("token of another device", H(la["session"], b, "GET", "/api/upload"), None, 401, "signature"),
        ("binding token", H(la["result"]["token"], a, "GET", "/api/upload"), None, 401, "binding"),
        ("stale timestamp", H(la["session"], a, "GET", "/api/upload", timestamp=now - 400), None, 401, "window"),
        ("future timestamp", H(la["session"], a, "GET", "/api/upload", timestamp=now + 400), None, 401, "window"),
        ("wrong signature", H(la["session"], a, "GET", "/api/upload/end"), None, 401, "signature"),
        ("tampered body", H(la["session"], a, "GET", "/api/upload"), b'{"x": 1}', 401, "signature"),
        ("long body", H(la["session"], a, "GET", "/api/upload", long_body), long_body, 200, "uploads"),
        ("long body, middle not covered", H(la["session"], a, "GET", "/api/upload", hashed=long_body),
         middle_changed, 200, "uploads"),
        ("long body, last byte changed", H(la["session"], a, "GET", "/api/upload", hashed=long_body),
         last_changed, 401, "signature"),
        ("no token", {"X-QVN-Timestamp": str(now)}, None, 401, "bearer"),
    ]
    # The client hashes the compact JSON and sends a spaced one: both must pass.
    compact = json.dumps({"a": 1, "b": "é"}, separators=(",", ":")).encode()
    spaced = json.dumps({"a": 1, "b": "é"}).encode()
    cases.append(("spaced JSON body", H(la["session"], a, "GET", "/api/upload", hashed=compact), spaced, 200,
                  "uploads"))
    failures = []
    for name, headers, body, want, fragment in cases:
        status, text = client.request("GET", "/api/upload", body, headers)
        try:
            message = json.loads(text).get("message", "")
        except ValueError:
            message = None
        if status != want or message is None or fragment.lower() not in message.lower():
            failures.append(f"{name}: {status} {text}")
    check(not failures, "signed request cases:\n  " + "\n  ".join(failures))

    # Device binding and authorization refusals.
    status, result = authorize(client, a, la["claims"]["serialNumber"], la["result"]["serverPublicKey"])
    check(status == 200, f"authorization {result}")
    claims = paseto_claims(result["token"], svc.endorsement_public())
    sig = a.sign(claims["nonce"] + a.id + claims["serialNumber"])
    bearer = {"Authorization": "Bearer " + result["token"]}
    body = {"deviceId": b.id, "clientPublicKey": a.public, "signature": sig, "serialNumber": claims["serialNumber"]}
    status, reply = client.json("POST", "/api/device/login", body, bearer)
    check(status == 403 and "another device" in reply["message"], f"binding for another device {status} {reply}")
    body["deviceId"] = a.id
    body["signature"] = b.sign(claims["nonce"] + a.id + claims["serialNumber"])
    status, reply = client.json("POST", "/api/device/login", body, bearer)
    check(status == 401 and "signature" in reply["message"], f"binding with a wrong signature {status} {reply}")
    body["signature"] = sig
    status, reply = client.json("POST", "/api/device/login", body, bearer)
    check(status == 200, f"binding {reply}")
    status, reply = client.json("POST", "/api/device/login", body, bearer)
    check(status == 401 and "already used" in reply["message"], f"binding twice {status} {reply}")
    status, reply = client.json("POST", "/api/device/login", body, {"Authorization": "Bearer " + expired})
    check(status == 401 and "expired" in reply["message"], f"binding with an expired token {status} {reply}")

    key = la["result"]["serverPublicKey"]
    status, reply = authorize(client, a, "f" * 32, key)
    check(status == 401 and "Unknown account" in reply["message"], f"unknown account {status} {reply}")
    status, reply = authorize(client, Device(), la["claims"]["serialNumber"], key)
    check(status == 401 and "Unknown device" in reply["message"], f"unknown device {status} {reply}")
    sealed = blob("encrypt", key, f"{a.id}:{la['claims']['serialNumber']}:{CLIENT_VERSION}:{a.public}")
    status, reply = client.json("POST", "/user/authentication", {"encryptedPayload": sealed, "signature": b.sign(sealed)})
    check(status == 401 and "signature" in reply["message"], f"authorization signed by another key {status} {reply}")
    status, reply = client.json("POST", "/user/authentication", {"signature": a.sign("x")})
    check(status == 400 and reply["message"], f"authorization without payload {status} {reply}")


def case_login_refusals(world):
    svc, sink = world.svc, world.sink
    email = "eve@example.org"
    client = Client(svc.base)
    status, text = client.form_post("/user/login", {"email": email, "source": "cli"}, token=False)
    check(status == 403 and "form token" in json.loads(text)["message"], f"post without token {status} {text}")
    token, _ = client.page_token("/user/login")
    stranger = Client(svc.base)  # has the field but not the cookie it belongs to
    status, text = stranger.request("POST", "/user/login",
                                    urllib.parse.urlencode({"email": email, "csrfmiddlewaretoken": token}).encode(),
                                    {"Content-Type": "application/x-www-form-urlencoded"})
    check(status == 403, f"token without its cookie {status}")
    status, text = client.form_post("/user/login", {"email": "not-an-address", "source": "cli"})
    check(status == 400, f"bad e-mail {status}")

    status, text = client.form_post("/user/login", {"email": email, "source": "cli"})
    check(status == 200, f"e-mail step {status} {text}")
    query_token = json.loads(text)["token"]
    code = sink.wait_code(email, 0)
    wrong = f"{(int(code) + 1) % 1000000:06d}"
    replies = []
    for guess in [wrong, "abcdef", "12345", wrong, wrong]:
        status, text = client.form_post("/user/login/otp", {"otp": guess, "email": email})
        replies.append((status, json.loads(text)))
    check(all(s == 200 and r["success"] is False and r["message"] == "Invalid OTP code" for s, r in replies),
          f"wrong codes {replies}")
    status, text = client.form_post("/user/login/otp", {"otp": code, "email": email})
    reply = json.loads(text)
    check(reply["success"] is False and "Too many attempts" in reply["message"], f"right code after 5 wrong {reply}")
    device = Device()
    status, pending = poll(client, device, token=query_token, email=email)
    check(status == 200 and "token" not in pending, f"a refused login yields a token {pending}")

    # A fresh code works, once; the poll answers once.
    status, text = client.form_post("/user/login", {"email": email, "source": "cli"})
    query_token = json.loads(text)["token"]
    code = sink.wait_code(email, 1)
    status, text = client.form_post("/user/login/otp", {"otp": code, "email": email})
    check(json.loads(text)["success"] is True, f"fresh code {text}")
    status, text = client.form_post("/user/login/otp", {"otp": code, "email": email})
    check(json.loads(text)["success"] is False, "a code served twice")
    status, reply = poll(client, device, token=query_token, email="other@example.org")
    check(status == 401, f"poll with another e-mail {status} {reply}")
    status, result = poll(client, device, token=query_token, email=email)
    check(status == 200 and "voucher" in result, f"poll {result}")
    status, reply = poll(client, device, token=query_token, email=email)
    check(status == 401 and reply["message"], f"second poll of one login {status} {reply}")
    status, reply = client.json("GET", "/user/authentication?deviceId=xyz&clientVersion=3.7.0")
    check(status == 400, f"malformed device identifier {status}")

    status, reply = client.json("GET", "/api/user/" + "0" * 32)
    check(status == 404 and reply["result"] is False and reply["message"], f"unknown account {status} {reply}")

    # One address cannot be flooded with codes: five pending at most.
    statuses = [client.form_post("/user/login", {"email": "flood@example.org", "source": "cli"})[0] for _ in range(6)]
    check(statuses == [200] * 5 + [429], f"code requests for one address {statuses}")


def case_code_expiry(world):
    svc, sink = world.svc, world.sink
    email = "late@example.org"
    client = Client(svc.base)
    status, text = client.form_post("/user/login", {"email": email, "source": "cli"})
    query_token = json.loads(text)["token"]
    code = sink.wait_code(email, 0)
    device = Device()
    deadline = time.monotonic() + 20
    while True:  # the service's word that the login has expired
        status, reply = poll(client, device, token=query_token, email=email)
        if status == 401:
            break
        check(status == 200 and "token" not in reply and time.monotonic() < deadline, f"poll {status} {reply}")
        time.sleep(0.1)
    status, text = client.form_post("/user/login/otp", {"otp": code, "email": email})
    reply = json.loads(text)
    check(reply["success"] is False and "No code is pending" in reply["message"], f"expired code {reply}")


def case_key_rotation(world):
    svc, sink = world.svc, world.sink
    device = Device()
    login = cli_login(svc, sink, "rot@example.org", device)
    client, serial = login["client"], login["claims"]["serialNumber"]
    old_key = login["result"]["serverPublicKey"]
    status, _ = authorize(client, device, serial, old_key)
    check(status == 200, "authorization before rotation")

    out = subprocess.run([SERVICE, "rotate-server-key", "--data-dir", world.data_dir, *STORE_OPTIONS], capture_output=True,
                         text=True, timeout=30)
    check(out.returncode == 0, f"rotate-server-key: {out.stderr}")
    new_key = out.stdout.strip()
    check(new_key != old_key and len(new_key) == 160, "rotation printed no new key")

    status, reply = authorize(client, device, serial, old_key)
    check(status == 403 and reply["message"], f"old key after rotation {status} {reply}")
    status, fetched = client.json("GET", "/api/server/key")
    check(status == 200 and fetched["serverPublicKey"] == new_key, "server/key does not give the new key")
    status, result = authorize(client, device, serial, new_key)
    check(status == 200 and result["serverPublicKey"] == new_key, f"new key {status} {result}")
    claims = check_login_result(svc, result, "rot@example.org", device)
    status, bound = bind(client, device, result["token"], claims)
    check(status == 200, f"binding after rotation {bound}")
    # The session token of before the rotation still signs requests: rotation only concerns authorizations.
    status, reply = client.json("GET", "/api/upload", None, signed_headers(login["session"], device, "GET", "/api/upload"))
    check(status == 200, f"old session after rotation {status} {reply}")


def case_restart_and_options(world):
    svc, sink = world.svc, world.sink
    device = Device()
    login = cli_login(svc, sink, "keep@example.org", device)
    endorsement = svc.endorsement_public()
    status, key = login["client"].json("GET", "/api/server/key")
    svc.stop(signal.SIGINT)

    if not DATABASE:
        with sqlite3.connect(os.path.join(world.data_dir, "service.sqlite3")) as db:
            version = db.execute("PRAGMA user_version").fetchone()[0]
            mode = db.execute("PRAGMA journal_mode").fetchone()[0]
            devices = db.execute("SELECT count(*) FROM devices").fetchone()[0]
        check(version == 6 and mode == "wal" and devices == 1, f"schema {version}, journal {mode}, devices {devices}")
    else:
        check(not os.path.exists(os.path.join(world.data_dir, "service.sqlite3")), "SQLite used beside the database")

    # With a database the state must survive even a data directory of its own.
    data_dir = world.data_dir + "-again" if DATABASE else world.data_dir
    world.svc = svc = Service(data_dir, world.smtp_port)
    check(svc.endorsement_public() == endorsement, "the endorsement key changed across a restart")
    client = Client(svc.base)
    status, again = client.json("GET", "/api/server/key")
    check(again == key, "the server key changed across a restart")
    status, user = client.json("GET", "/api/user/" + login["claims"]["serialNumber"])
    check(status == 200 and user["email"] == "keep@example.org", f"account lost {user}")
    status, reply = client.json("GET", "/api/upload", None, signed_headers(login["session"], device, "GET", "/api/upload"))
    check(status == 200, f"session lost across a restart {status} {reply}")

    blocker = os.path.join(world.tmp.name, "a-file")
    open(blocker, "w").close()
    bad = [
        (["--listen", "nowhere", "--public-url", "http://x.test", "--data-dir", world.data_dir], "--listen"),
        (["--listen", "127.0.0.1:0", "--data-dir", world.data_dir], "--public-url"),
        (["--listen", "127.0.0.1:0", "--public-url", "ftp://x", "--data-dir", world.data_dir], "--public-url"),
        (["--listen", "127.0.0.1:0", "--public-url", "http://x.test", "--data-dir", blocker + "/sub"],
         "data directory"),
        (["--listen", "127.0.0.1:0", "--public-url", "http://x.test", "--data-dir", world.data_dir, "--smtp",
          "smtp://127.0.0.1:1"], "--mail-from"),
        (["--listen", "127.0.0.1:0", "--public-url", "http://x.test", "--data-dir", world.data_dir, "--database",
          "mysql://db.test/x"], "--database"),
        (["--listen", "127.0.0.1:0", "--public-url", "http://x.test", "--data-dir", world.data_dir, "--database",
          "postgresql://qvn@/no_such_db?host=" + urllib.parse.quote(world.tmp.name, safe="")], "PostgreSQL"),
    ]
    failures = []
    for args, fragment in bad:
        out = subprocess.run([SERVICE, *args], capture_output=True, text=True, timeout=30)
        if out.returncode == 0 or fragment not in out.stderr or out.stdout:
            failures.append(f"{args}: rc {out.returncode}, stderr {out.stderr.strip()!r}")
    check(not failures, "bad options:\n  " + "\n  ".join(failures))


CASES = {  # name: (run, with an SMTP sink, extra service options)
    "login": (case_login, True, ()),
    "web_login": (case_web_login, False, ()),
    "signed_refusals": (case_signed_refusals, True, ()),
    "login_refusals": (case_login_refusals, True, ()),
    "code_expiry": (case_code_expiry, True, ("--code-lifetime", "1")),
    "key_rotation": (case_key_rotation, True, ()),
    "restart_and_options": (case_restart_and_options, True, ()),
}


def main():
    name = sys.argv[1] if len(sys.argv) > 1 else ""
    if name not in CASES:
        print(__doc__)
        return 2
    run, smtp, extra = CASES[name]
    world = World(smtp=smtp, extra=extra)
    try:
        run(world)
    except AssertionError as e:
        print(f"FAIL {name}: {e}\n--- service log ---\n{world.svc.log_text()[-4000:]}")
        return 1
    finally:
        world.close()
    print(f"PASS {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
