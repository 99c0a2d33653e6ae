"""The pieces of the relay tests: one CA for every relay, qvn-service offering relays, qvn-relay
instances answering on port 443 of their own 127.0.0.x address under their own names, and a
logged-in qvn. Runs inside netns.own_resolver_or_skip()."""
import os
import re
import socket
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvnlab  # noqa: E402
from test_resolver import TestResolver  # noqa: E402

BIN = os.environ["QVN_BINARY_DIR"]
QVN = os.environ["QVN_BIN"]
SERVICE = os.path.join(BIN, "qvn-service")
RELAY = os.path.join(BIN, "qvn-relay")
EMAIL = "relays@example.org"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RelayLab(qvnlab.Lab):
    """names: {relay name: (address, resolver delay in seconds)}; every name resolves, whether or not
    a relay is started for it."""

    def __init__(self, name, names):
        super().__init__(name, f"qvn-{name}-", dump=("service.log",))
        self.names = names
        TestResolver(names).start()
        self.bundle = os.path.join(self.work, "ca-bundle.pem")
        open(self.bundle, "w").close()
        self.service_proc = None
        self.data = os.path.join(self.work, "service")
        os.makedirs(self.data)
        self.service_port = free_port()
        self.url = f"http://127.0.0.1:{self.service_port}"
        self.relays = {}

    def certs(self, name, cert_name=None):
        """A CA of its own and a certificate for cert_name (default: the relay's name); the CA joins the bundle."""
        directory = os.path.join(self.work, "certs", name)
        qvnlab.make_certs(directory, cert_name or name)
        with open(self.bundle, "a") as out:
            out.write(qvnlab.read(os.path.join(directory, "ca.pem")))
        return directory

    def start_service(self, relays, extra=()):
        """(Re)starts qvn-service on the same data directory, offering `relays` ("NAME" or "NAME=SIZE")."""
        if self.service_proc:
            self.service_proc.terminate()
            self.service_proc.wait()
        log = os.path.join(self.work, "service.log")
        offset = os.path.getsize(log) if os.path.exists(log) else 0
        args = [SERVICE, "--listen", f"127.0.0.1:{self.service_port}", "--public-url", self.url, "--data-dir",
                self.data, "--log-level", "debug", *extra]
        for relay in relays:
            args += ["--relay", relay]
        with open(log, "a") as f:
            self.service_proc = subprocess.Popen(args, stdout=f, stderr=subprocess.STDOUT)
        self.procs.append(self.service_proc)
        if not self.check("service", qvnlab.wait_for(log, r"qvn-service listening on ", 30, self.service_proc,
                                                     offset), "did not start"):
            self.finish()

    def service_key_file(self):
        return os.path.join(self.data, "tunnel.pub")

    def start_relay(self, name, cert_name=None, extra=(), trust_service=True):
        """qvn-relay for name on <its address>:443; returns its log path."""
        directory = self.certs(name, cert_name)
        address = self.names[name][0]
        log = os.path.join(self.work, f"{name}.log")
        out = os.path.join(self.work, f"{name}.out")
        trust = ["--service-key-file", self.service_key_file()] if trust_service else []
        with open(out, "w") as o, open(log, "w") as e:
            p = subprocess.Popen([RELAY, "--domain", name, "--listen", f"{address}:443", "--cert",
                                  os.path.join(directory, "cert.pem"), "--key", os.path.join(directory, "key.pem"),
                                  "--log-level", "debug", *trust, *extra], stdout=o, stderr=e)
        self.procs.append(p)
        if not self.check(name, qvnlab.wait_for(out, qvnlab.LISTENING_RE, 30, p), qvnlab.read(log)[-2000:]):
            self.finish()
        self.relays[name] = p
        return log

    def env(self, store, **extra):
        """A qvn with its storage in `store`, the service at self.url and the built-in relay builtin.test."""
        env = {k: v for k, v in os.environ.items() if k not in qvnlab.HARNESS_NAMES and k != "TUNNEL_TOKEN_SERVER_URL"}
        endorsement = qvnlab.read(os.path.join(self.data, "endorsement.pub")).strip()
        env.update({"FILESHARE_TEST": self.url, "QVN_ENDORSEMENT_KEY": endorsement, "QVN_STORAGE_LOCATION": store,
                    "HOME": store, "DISPLAY": "", "WAYLAND_DISPLAY": "", "DISABLE_ADDONS": "GUI",
                    "BUILTIN_TUNNEL": "builtin.test", "SSL_CERT_FILE": self.bundle})
        env.update(extra)
        return env

    def login(self, store):
        """Logs a device in with the one-time code the service writes to its log."""
        os.makedirs(store, exist_ok=True)
        log = os.path.join(self.work, "service.log")
        offset = os.path.getsize(log)
        p = subprocess.Popen([QVN, "login", "--email", EMAIL, "--mode", "cli"], env=self.env(store),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.procs.append(p)
        m = qvnlab.wait_for(log, r"event=code_not_mailed email=\S+ code=(\d{6})", 60, p, offset)
        if not self.check("login", m is not None, "no code in the service log"):
            self.finish()
        out, _ = p.communicate(m.group(1) + "\n", timeout=90)
        if not self.check("login", p.returncode == 0 and "Login successful." in out, out):
            self.finish()

    def share(self, store, name, path, link_re, extra_env=None, seconds=90):
        """Starts `qvn share path`; returns (process, link or None, output path)."""
        out = os.path.join(self.work, f"{name}.share")
        with open(out, "w") as f:
            p = subprocess.Popen([QVN, "--log-level", "DEBUG", "share", path, "--max-downloads", "1"], stdout=f,
                                 stderr=subprocess.STDOUT, env=self.env(store, **(extra_env or {})))
        self.procs.append(p)
        m = qvnlab.wait_for(out, rf"^({link_re})$", seconds, proc=p)
        return p, (m.group(1) if m else None), out

    def fetch(self, link, into):
        """Downloads the link by its name, as a recipient would: curl through the test resolver."""
        r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "60", "--cacert", self.bundle, "-o", into, link],
                           capture_output=True, text=True)
        return r.returncode == 0, r.stderr


def link_re(relay):
    return r"https://\d+\." + re.escape(relay) + r"/[A-Za-z0-9]{8}"
