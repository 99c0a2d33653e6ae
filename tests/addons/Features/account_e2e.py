"""The account commands end to end on loopback: the real qvn against the real qvn-service, with the
one-time code read from a real SMTP sink. Console login, status, a signed request, a key rotation
(403, key fetch, success), the credential file under another device identifier, and logout."""
import json
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import qvnlab  # noqa: E402
import servicelab  # noqa: E402

BIN = os.environ["QVN_BINARY_DIR"]
QVN = os.environ["QVN_BIN"]
PROBE = os.path.join(BIN, "tests", "addons", "Features", "account_probe")
EMAIL = "ada@example.org"


lab = qvnlab.Lab("account_e2e", "qvn-account-", dump=("service.log", "login.out"))
sink = servicelab.MailSink().start()
try:
    service = servicelab.Service(lab, sink)
    data, url = service.data, service.url
    store = os.path.join(lab.work, "store")
    os.makedirs(store)
    env = service.client_env(store, lab.work)

    def run(args, stdin=None, timeout=60):
        p = subprocess.run(args, env=env, input=stdin, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr

    # Console login: a wrong code first, then the mailed one, both read from standard input (a pipe).
    login = subprocess.Popen([QVN, "login", "--email", EMAIL, "--mode", "cli"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lab.procs.append(login)
    code = sink.wait_code(1)
    lab.check("mail", code is not None, f"no code mailed: {sink.messages!r}")
    try:
        out, _ = login.communicate(f"000000\n{code}\n", timeout=90)
    except subprocess.TimeoutExpired:
        login.kill()
        out, _ = login.communicate()
    with open(os.path.join(lab.work, "login.out"), "w") as f:
        f.write(out)
    lab.check("login", login.returncode == 0, f"status {login.returncode}: {out!r}")
    lab.check("login", "[CLI-AUTH] Please check your email for OTP code" in out, out)
    lab.check("login", "[ERROR] Invalid OTP code\n   Please try again..." in out, out)
    lab.check("login", "[OK] OTP verification successful" in out and out.rstrip().endswith("Login successful."), out)
    credential = os.path.join(store, ".credential")
    lab.check("credential", os.path.isfile(credential), "no credential file")
    stored = json.loads(qvnlab.read(credential)) if os.path.isfile(credential) else {}
    lab.check("credential", stored.get("email") == EMAIL and stored.get("version") == 1, repr(stored))
    lab.check("credential", "clientPrivateKey" not in qvnlab.read(credential) if stored else False, "key in clear")

    code_, out, err = run([QVN, "status"])
    lab.check("status", code_ == 0 and out == "Authentication Status:\n   User: ada\n   Email: ada@example.org\n"
                                            "   Registered: Yes\n", f"{code_} {out!r} {err!r}")

    # A signed request: the service checks token, timestamp and signature before it answers.
    code_, out, err = run([PROBE, "signed"])
    lab.check("signed", code_ == 0 and "Missing parameters: uploads need t, uid, size" in out, f"{code_} {out!r} {err[-2000:]!r}")

    # A second silent authorization in the same process sends nothing: two calls make exactly the
    # requests of one (the account look-up by serial aside, as below).
    service_log = os.path.join(lab.work, "service.log")
    made = {}
    for times in (1, 2):
        before = len(qvnlab.read(service_log))
        code_, out, err = run([PROBE, "authorize", str(times)])
        made[times] = [r for r in re.findall(r"event=request method=(\w+) path=(\S+) status=(\d+)",
                                             qvnlab.read(service_log)[before:]) if not r[1].startswith("/api/user/")]
        lab.check("authorize twice", code_ == 0 and out == "authorized=1\n" * times, f"{code_} {out!r} {err[-500:]!r}")
    lab.check("authorize twice", ("POST", "/user/authentication", "200") in made[1] and made[2] == made[1],
              repr(made))

    # The service rotates its key: the device is refused (403), fetches the new key and is let in.
    rotated = subprocess.run([servicelab.SERVICE, "rotate-server-key", "--data-dir", data], capture_output=True, text=True)
    new_key = rotated.stdout.strip().splitlines()[-1] if rotated.stdout.strip() else ""
    lab.check("rotate", rotated.returncode == 0 and new_key, f"{rotated.returncode} {rotated.stderr!r}")
    service_log = os.path.join(lab.work, "service.log")
    before = len(qvnlab.read(service_log))
    code_, out, err = run([PROBE, "signed"])
    requests = [r for r in re.findall(r"event=request method=(\w+) path=(\S+) status=(\d+)",
                                      qvnlab.read(service_log)[before:]) if not r[1].startswith("/api/user/")]
    lab.check("rotation", requests == [("POST", "/user/authentication", "403"), ("GET", "/api/server/key", "200"),
                                       ("POST", "/user/authentication", "200"), ("POST", "/api/device/login", "200"),
                                       ("GET", "/api/upload", "200")], repr(requests))
    lab.check("rotation", code_ == 0 and "Missing parameters: uploads need t, uid, size" in out, f"{code_} {out!r} {err[-2000:]!r}")
    lab.check("rotation", f"serverKey={new_key}\n" in out, f"{out!r}")

    # The same file read with another device identifier stays sealed.
    code_, out, err = run([PROBE, "elsewhere", "fedcba9876543210fedcba9876543210"])
    lab.check("elsewhere", code_ == 0 and out == "serial=none\n", f"{code_} {out!r} {err[-500:]!r}")

    code_, out, err = run([QVN, "logout"])
    lab.check("logout", code_ == 0 and out == "Logging out and clearing credentials\nLogout successful.\n", repr(out))
    lab.check("logout", not os.path.exists(credential), "credential file left")
    code_, out, err = run([QVN, "status"])
    lab.check("status after logout", out == "Authentication Status:\n   User: Not logged in\n   Email: Not set\n"
                                            "   Registered: No\n", repr(out))

    # Without --email the address is asked for on the console too; the code follows once it is mailed.
    login = subprocess.Popen([QVN, "login", "--mode", "cli"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lab.procs.append(login)
    login.stdin.write(f" {EMAIL} \n")
    login.stdin.flush()
    code = sink.wait_code(2)
    lab.check("mail", code is not None, f"no second code: {len(sink.messages)} mails")
    try:
        out, _ = login.communicate(f"{code}\n", timeout=90)
    except subprocess.TimeoutExpired:
        login.kill()
        out, _ = login.communicate()
    lab.check("login asking the address", login.returncode == 0 and out.rstrip().endswith("Login successful."), out)
    lab.check("login asking the address", f"Register at {url}/device/register\nPlease input your email:\nEmail: " in out,
              out)
    code_, out, err = run([QVN, "status"])
    lab.check("status after the second login", "   Registered: Yes\n" in out, repr(out))
finally:
    sink.stop()
lab.finish()
