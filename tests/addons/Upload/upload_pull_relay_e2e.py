"""A pull upload through the local relay: the real `qvn share FILE --upload` with UPLOAD_METHOD=pull
shares the file through the real qvn-relay (its own CA, on 127.0.0.1), and the real qvn-service fetches
the relay link like any recipient, trusting that CA and reaching the relay's names at its loopback
address. The stored item then downloads byte-identically with `qvn` and with curl."""
import hashlib
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import qvnlab  # noqa: E402
import servicelab  # noqa: E402

QVN = os.environ["QVN_BIN"]
DOMAIN = "relay.test"
LINK_RE = r"^(http://127\.0\.0\.1:\d+/0\.[0-9a-f]+\?until=\d{4}_\d{2}_\d{2}-\d{2}_\d{2})$"

lab = qvnlab.Lab("upload_pull_relay_e2e", "qvn-pull-relay-", dump=("service.log", "relay.log", "pull.out"))
check = lab.check
sink = servicelab.MailSink().start()
try:
    # A malformed address override is refused at start.
    bad = subprocess.run([servicelab.SERVICE, "--listen", "127.0.0.1:0", "--public-url", "http://127.0.0.1:1",
                          "--data-dir", os.path.join(lab.work, "bad"), "--pull-connect-to", "relay.test:443"],
                         capture_output=True, text=True, timeout=30)
    check("malformed --pull-connect-to", bad.returncode != 0
          and "--pull-connect-to: expected HOST:PORT:CONNECT-HOST:CONNECT-PORT" in bad.stdout + bad.stderr,
          bad.stdout + bad.stderr)

    lab.make_certs(DOMAIN)
    _, relay_port = lab.start_relay(DOMAIN, "pull-relay-secret", log="relay.log")
    ca = os.path.join(lab.work, "certs", "ca.pem")
    svc = servicelab.Service(lab, sink, extra=("--pull-hosts", "." + DOMAIN, "--pull-ca-file", ca,
                                               "--pull-connect-to", f"::127.0.0.1:{relay_port}"))
    store = os.path.join(lab.work, "store")
    os.makedirs(store)
    env = svc.client_env(store, lab.work, UPLOAD_DEFAULT_SERVER_READY_WAIT="1",
                         **qvnlab.relay_names(DOMAIN, relay_port, ca))
    login = subprocess.Popen([QVN, "login", "--email", "pull@example.org", "--mode", "cli"], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lab.procs.append(login)
    code = sink.wait_code(1)
    out, _ = login.communicate(f"{code}\n", timeout=90)
    if not check("login", login.returncode == 0 and code, out):
        lab.finish()

    source = os.path.join(lab.work, "report.bin")
    content = b"".join(hashlib.sha256(b"pull%d" % i).digest() for i in range(3 * 65536 + 7))
    with open(source, "wb") as f:
        f.write(content)
    out = os.path.join(lab.work, "pull.out")
    with open(out, "w") as f:
        p = subprocess.Popen([QVN, "--cli", "share", source, "--upload", "6 hours"], env=dict(env, UPLOAD_METHOD="pull"),
                             stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    lab.procs.append(p)
    # A service that cannot reach the link cannot tell the share either: the share would wait for long.
    pulled = qvnlab.wait_for(svc.log, r"event=pull_(stored|failed).*$", 120, p)
    if not check("pull fetch", pulled and pulled.group(1) == "stored", pulled.group(0) if pulled else "no pull"):
        lab.finish()
    try:
        p.wait(timeout=120)
    except subprocess.TimeoutExpired:
        check("pull upload", False, "the share did not end")
    text = qvnlab.read(out)
    m = re.search(LINK_RE, text, re.M)
    link = m.group(1) if m else None
    check("pull upload", p.returncode == 0 and link and "Server verification completed successfully!" in text, text)
    log = qvnlab.read(svc.log)
    check("pull stored and reported", "event=pull_stored" in log and "event=pull_reported link_status=200" in log,
          log[-3000:])
    # The file left the share only through the relay's tunnel: one connection carried all of it.
    carried = [int(n) for n in re.findall(r"Connection \S+ for tunnel \d+ done: \d+ bytes in, (\d+) bytes out",
                                          qvnlab.read(os.path.join(lab.work, "relay.log")))]
    check("fetched through the relay", any(n >= len(content) for n in carried), repr(carried))
    if link:
        got = os.path.join(lab.work, "got.bin")
        r = subprocess.run([QVN, "--cli", link, "-o", got], env=env, capture_output=True, text=True, timeout=120,
                           stdin=subprocess.DEVNULL)
        check("qvn download", r.returncode == 0 and open(got, "rb").read() == content, r.stdout + r.stderr)
        item = link.split("?")[0]
        body = subprocess.run(["curl", "-sS", "--fail", f"{item}/download"], capture_output=True, timeout=120)
        check("curl download", body.returncode == 0 and body.stdout == content,
              f"{len(body.stdout)} bytes: {body.stderr[-300:]!r}")
finally:
    sink.stop()
lab.finish()
