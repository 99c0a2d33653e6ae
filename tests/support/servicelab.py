"""The real qvn-service for integration scripts: an SMTP sink that keeps the mailed codes, the
service started on a free loopback port, and the environment that points qvn at it."""
import os
import re
import socket
import subprocess
import threading

import qvnlab
from aiosmtpd.controller import Controller

SERVICE = os.path.join(os.environ.get("QVN_BINARY_DIR", ""), "qvn-service")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MailSink:
    """Keeps every mail the service sends; start() runs it on 127.0.0.1."""

    def __init__(self):
        self.messages = []
        self.arrived = threading.Condition()
        self.controller = None

    async def handle_DATA(self, server, session, envelope):
        with self.arrived:
            self.messages.append(envelope.content.decode("utf-8", "replace"))
            self.arrived.notify_all()
        return "250 OK"

    def start(self):
        self.controller = Controller(self, hostname="127.0.0.1", port=free_port())
        self.controller.start()
        return self

    def stop(self):
        if self.controller:
            self.controller.stop()

    @property
    def port(self):
        return self.controller.port

    def wait_code(self, count, seconds=30):
        """The six-digit code of the count-th mail, or None when it does not come in time."""
        with self.arrived:
            self.arrived.wait_for(lambda: len(self.messages) >= count, seconds)
            if len(self.messages) < count:
                return None
            m = re.search(r"\b(\d{6})\b", self.messages[count - 1])
            return m.group(1) if m else None


class Service:
    """One qvn-service process with its data directory under the lab's work directory; public_url is
    the address its links name (its own unless it stands behind a balancer)."""

    def __init__(self, lab, sink, name="service", extra=(), public_url=None):
        self.data = os.path.join(lab.work, name)
        os.makedirs(self.data, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.public_url = public_url or self.url
        self.log = os.path.join(lab.work, f"{name}.log")
        with open(self.log, "w") as log:
            self.proc = subprocess.Popen([SERVICE, "--listen", f"127.0.0.1:{self.port}", "--public-url",
                                          self.public_url,
                                          "--data-dir", self.data, "--smtp", f"smtp://127.0.0.1:{sink.port}",
                                          "--mail-from", "codes@example.org", "--log-level", "debug", *extra],
                                         stdout=log, stderr=subprocess.STDOUT)
        lab.procs.append(self.proc)
        started = qvnlab.wait_for(self.log, r"qvn-service listening on 127\.0\.0\.1:\d+ for ", 30, self.proc)
        if not lab.check(name, started, "did not start"):
            lab.finish()
        self.endorsement = qvnlab.read(os.path.join(self.data, "endorsement.pub")).strip()

    def client_env(self, store, home, **extra):
        """The environment of a qvn that talks to this service, with its storage in store and no display."""
        env = {k: v for k, v in os.environ.items() if k not in qvnlab.HARNESS_NAMES}
        env.update({"FILESHARE_TEST": self.public_url, "QVN_ENDORSEMENT_KEY": self.endorsement,
                    "QVN_STORAGE_LOCATION": store, "HOME": home, "DISPLAY": "", "WAYLAND_DISPLAY": "",
                    "DISABLE_ADDONS": "GUI"})
        env.update(extra)
        return env


def console_login(lab, env, sink, email, name="login"):
    """`qvn login --mode cli` with the code the sink receives next; the run fails and ends here when
    the login does not succeed. Returns what the command printed."""
    qvn = os.environ["QVN_BIN"]
    mails = len(sink.messages)
    login = subprocess.Popen([qvn, "login", "--email", email, "--mode", "cli"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lab.procs.append(login)
    code = sink.wait_code(mails + 1)
    try:
        out, _ = login.communicate(f"{code}\n" if code else "", timeout=90)
    except subprocess.TimeoutExpired:
        login.kill()
        out, _ = login.communicate()
    if not lab.check(name, code is not None and login.returncode == 0 and "Login successful." in out,
                     f"code {code!r}, status {login.returncode}: {out!r}"):
        lab.finish()
    return out
