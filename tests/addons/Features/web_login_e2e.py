"""Web login end to end on loopback: the real qvn against the real qvn-service, the page the program
opens visited in headless Chromium with the code read from a real SMTP sink. The program's browser
opener is a stand-in on PATH that only records the address. Once with the e-mail given (the code
page), once without (the device page asks for the e-mail); each time the program's poll completes."""
import os
import re
import stat
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import qvnlab  # noqa: E402
import servicelab  # noqa: E402

BIN = os.environ["QVN_BINARY_DIR"]
QVN = os.environ["QVN_BIN"]
DRIVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "web_login.mjs")
EMAIL = "ada@example.org"


lab = qvnlab.Lab("web_login_e2e", "qvn-weblogin-", dump=("service.log", "opened", "login.out", "driver.out"))
sink = servicelab.MailSink().start()
try:
    store = os.path.join(lab.work, "store")
    tools = os.path.join(lab.work, "bin")
    for d in (store, tools):
        os.makedirs(d)
    opened = os.path.join(lab.work, "opened")
    opener = os.path.join(tools, "xdg-open")
    with open(opener, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
    os.chmod(opener, os.stat(opener).st_mode | stat.S_IXUSR)
    service = servicelab.Service(lab, sink)
    url = service.url
    env = service.client_env(store, lab.work, PATH=tools + os.pathsep + os.environ.get("PATH", ""))

    def status():
        p = subprocess.run([QVN, "status"], env=env, capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout

    # name, login arguments, the address expected to be opened, how many mails before this login
    cases = [
        ("e-mail given", ["--email", EMAIL], re.escape(f"{url}/user/login/otp?email=ada%40example.org") + "$", 0),
        ("e-mail asked by the page", [], re.escape(f"{url}/device/register?deviceId=") + r"[0-9a-f]+&session=[0-9a-f]+$",
         1),
    ]
    for name, extra, expected, mails in cases:
        mark = len(qvnlab.read(opened)) if os.path.exists(opened) else 0
        login = subprocess.Popen([QVN, "login", *extra, "--mode", "web"], env=env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lab.procs.append(login)
        m = qvnlab.wait_for(opened, r"^(\S+)$", 30, login, after=mark)
        address = m.group(1) if m else ""
        if not lab.check(name, re.match(expected, address), f"opened {address!r}"):
            login.kill()
            continue
        driver = subprocess.Popen(["node", DRIVER, address, EMAIL], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lab.procs.append(driver)
        # Without the e-mail on the command line the mail leaves only once the page has sent the address.
        code = sink.wait_code(mails + 1)
        lab.check(name, code is not None, f"no code mailed: {len(sink.messages)} mails")
        try:
            shown, _ = driver.communicate(f"{code}\n", timeout=90)
        except subprocess.TimeoutExpired:
            driver.kill()
            shown, _ = driver.communicate()
        with open(os.path.join(lab.work, "driver.out"), "a") as f:
            f.write(f"--- {name}\n{shown}")
        lab.check(name, driver.returncode == 0 and "Logged in: You are logged in." in shown, shown)
        try:
            out, _ = login.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            login.kill()
            out, _ = login.communicate()
        with open(os.path.join(lab.work, "login.out"), "a") as f:
            f.write(f"--- {name}\n{out}")
        lab.check(name, login.returncode == 0 and out.rstrip().endswith("Login successful."),
                  f"status {login.returncode}: {out!r}")
        code_, out = status()
        lab.check(name, code_ == 0 and out == "Authentication Status:\n   User: ada\n   Email: ada@example.org\n"
                                              "   Registered: Yes\n", f"{code_} {out!r}")
        subprocess.run([QVN, "logout"], env=env, capture_output=True, timeout=60)
        lab.check(name, "Not logged in" in status()[1], "still logged in after logout")
finally:
    sink.stop()
lab.finish()
