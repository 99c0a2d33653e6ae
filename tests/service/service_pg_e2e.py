"""Two qvn-service processes with data directories of their own on one PostgreSQL database (a cluster
this script starts): the real qvn logs in through one and is served by the other; a login's steps
alternate between them (form tokens, codes and their attempt limit, the poll, the binding); a key
rotation reaches both; of the two sweepers one runs, and the other takes over when it is killed."""
import os
import re
import signal
import subprocess
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
sys.path.insert(0, HERE)
import pgcluster  # noqa: E402
import qvnlab  # noqa: E402
import servicelab  # noqa: E402

BIN = os.environ["QVN_BINARY_DIR"]
QVN = os.environ["QVN_BIN"]
PROBE = os.path.join(BIN, "tests", "addons", "Features", "account_probe")
EMAIL = "ada@example.org"

try:
    cluster = pgcluster.PgCluster()
except FileNotFoundError as e:
    print(f"SKIP: {e}")
    sys.exit(pgcluster.SKIP)

import service_test as t  # noqa: E402  (its helpers speak the service's protocol)

lab = qvnlab.Lab("service_pg_e2e", "qvn-pg-e2e-", dump=("a.log", "b.log", "login.out"))
sink = servicelab.MailSink().start()
cluster.start()
try:
    database = cluster.create_database("qvn")
    options = ("--database", database, "--sweep-interval", "1")
    a = servicelab.Service(lab, sink, "a", options)
    b = servicelab.Service(lab, sink, "b", options)
    lab.check("keys", a.endorsement == b.endorsement and len(a.endorsement) == 160,
              "the instances publish different endorsement keys")
    for name in ("endorsement.key", "server.key", "form.key", "service.sqlite3"):
        lab.check("keys", not os.path.exists(os.path.join(a.data, name)), f"{name} in a data directory")

    store = os.path.join(lab.work, "store")
    os.makedirs(store)
    env_a, env_b = a.client_env(store, lab.work), b.client_env(store, lab.work)

    def run(args, env):
        p = subprocess.run(args, env=env, capture_output=True, text=True, timeout=90)
        return p.returncode, p.stdout, p.stderr

    def requests_since(service, offset):
        return re.findall(r"event=request method=(\w+) path=(\S+) status=(\d+)", qvnlab.read(service.log)[offset:])

    # The real qvn logs in through a; its device is then known to b.
    out = servicelab.console_login(lab, env_a, sink, EMAIL, "login through a")
    with open(os.path.join(lab.work, "login.out"), "w") as f:
        f.write(out)

    before = len(qvnlab.read(b.log))
    rc, out, err = run([PROBE, "signed"], env_b)
    lab.check("signed request through b", rc == 0 and "reply=" in out and "error=" not in out,
              f"{rc} {out!r} {err[-1500:]!r}")
    lab.check("signed request through b", ("GET", "/api/upload", "200") in requests_since(b, before),
              repr(requests_since(b, before)))
    rc, out, err = run([PROBE, "authorize", "1"], env_b)
    lab.check("silent authorization through b", rc == 0 and out == "authorized=1\n", f"{rc} {out!r} {err[-500:]!r}")

    # A rotation made by the command line (a data directory of its own) reaches both instances.
    rotated = subprocess.run([servicelab.SERVICE, "rotate-server-key", "--data-dir", os.path.join(lab.work, "admin"),
                              "--database", database], capture_output=True, text=True, timeout=60)
    new_key = rotated.stdout.strip().splitlines()[-1] if rotated.stdout.strip() else ""
    lab.check("rotate", rotated.returncode == 0 and len(new_key) == 160, f"{rotated.returncode} {rotated.stderr!r}")
    status, key_b = t.Client(b.url).json("GET", "/api/server/key")
    lab.check("rotate", key_b.get("serverPublicKey") == new_key, f"b still serves {key_b}")
    before = len(qvnlab.read(a.log))
    rc, out, err = run([PROBE, "signed"], env_a)
    sequence = [r for r in requests_since(a, before) if not r[1].startswith("/api/user/")]
    lab.check("rotation seen by a", sequence[:3] == [("POST", "/user/authentication", "403"),
                                                       ("GET", "/api/server/key", "200"),
                                                       ("POST", "/user/authentication", "200")], repr(sequence))
    lab.check("rotation seen by a", rc == 0 and f"serverKey={new_key}\n" in out, f"{rc} {out!r}")

    # One login, its steps alternating between the instances. The cookie jar is per host, so the
    # page-token cookie drawn by one instance goes along to the other.
    class Seen:  # what service_test's checks want of a service
        def __init__(self, service):
            self.base = service.url
            self.endorsement = service.endorsement

        def endorsement_public(self):
            return self.endorsement

    email = "grace@example.org"
    client = t.Client(a.url)

    def post_to(service, path, fields, token_from):
        client.base = token_from.url
        token, _ = client.page_token(path)
        client.base = service.url
        return client.request("POST", path, urllib.parse.urlencode({**fields, "csrfmiddlewaretoken": token}).encode(),
                              {"Content-Type": "application/x-www-form-urlencoded"})

    status, text = post_to(b, "/user/login", {"email": email, "source": "cli"}, token_from=a)
    if not lab.check("form token of a accepted by b", status == 200, f"{status} {text}"):
        lab.finish()
    code = sink.wait_code(2)
    wrong = f"{(int(code) + 1) % 1000000:06d}"
    guesses = [post_to(svc, "/user/login/otp", {"otp": wrong, "email": email}, token_from=svc)[1]
               for svc in (a, b, a, b, a)]
    lab.check("attempts counted across instances", all("Invalid OTP code" in g for g in guesses), repr(guesses))
    status, text = post_to(b, "/user/login/otp", {"otp": code, "email": email}, token_from=b)
    lab.check("attempts counted across instances", "Too many attempts" in text, text)

    status, text = post_to(a, "/user/login", {"email": email, "source": "cli"}, token_from=b)
    if not lab.check("form token of b accepted by a", status == 200, f"{status} {text}"):
        lab.finish()
    query_token = t.json.loads(text)["token"]
    code = sink.wait_code(3)
    status, text = post_to(b, "/user/login/otp", {"otp": code, "email": email}, token_from=a)
    lab.check("code of a verified by b", status == 200 and t.json.loads(text)["success"] is True, text)
    device = t.Device()
    client.base = a.url
    status, result = t.poll(client, device, token=query_token, email=email)
    lab.check("poll through a", status == 200 and "voucher" in result, f"{status} {result}")
    if status == 200 and "voucher" in result:
        claims = t.check_login_result(Seen(b), result, email, device)  # b's published key verifies a's token
        client.base = b.url
        status, again = t.poll(client, device, token=query_token, email=email)
        lab.check("one login answers once across instances", status == 401, f"{status} {again}")
        status, bound = t.bind(client, device, result["token"], claims)
        lab.check("binding through b", status == 200 and "token" in bound, f"{status} {bound}")
        client.base = a.url
        status, bound_again = t.bind(client, device, result["token"], claims)
        lab.check("a binding is taken once across instances", status == 401, f"{status} {bound_again}")
        if "token" in bound:
            status, reply = client.json("GET", "/api/upload", None,
                                        t.signed_headers(bound["token"], device, "GET", "/api/upload"))
            lab.check("signed request through a", status == 200, f"{status} {reply}")

    # Sweeping: one instance holds the lease (each wakes every second); killed, the other takes over.
    def sweeps(service):
        return len(re.findall(r"event=swept ", qvnlab.read(service.log)))

    deadline = time.monotonic() + 60
    while sweeps(a) + sweeps(b) < 4 and time.monotonic() < deadline:
        time.sleep(0.1)
    holders = [s for s in (a, b) if sweeps(s)]
    lab.check("one sweeper", len(holders) == 1, f"sweeps: a {sweeps(a)}, b {sweeps(b)}")
    if len(holders) == 1:
        rest = b if holders[0] is a else a
        holders[0].proc.send_signal(signal.SIGKILL)
        holders[0].proc.wait()
        deadline = time.monotonic() + 60
        while not sweeps(rest) and time.monotonic() < deadline:
            time.sleep(0.1)
        lab.check("sweeper takes over", sweeps(rest) > 0, "the other instance never swept")
finally:
    sink.stop()
    qvnlab.stop_all(lab.procs)
    cluster.stop()
lab.finish()
