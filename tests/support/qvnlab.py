"""Scaffolding the Python integration scripts share: a work directory, the processes they start, the
failures they collect, a relay with its own CA, and the environment that points qvn at that relay.

A script finds this file through sys.path: its own location (../support) or QVN_SOURCE_ROOT/tests/support.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

# Settings of the test harness that would change what qvn does under test.
HARNESS_NAMES = ("DISABLE_ADDONS", "TRANSFER_CHUNK_SIZE", "RAISE_EXCEPTION")
LISTENING_RE = r"^qvn-relay listening on [^ ]+:(\d+)"


def read(path):
    with open(path, errors="replace") as f:
        return f.read()


def wait_for(path, regex, seconds=60, proc=None, after=0):
    """The first match of regex in the file past offset `after`, once it appears; None when the time is
    up or when `proc` ends before it appears."""
    pattern = re.compile(regex, re.M)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            m = pattern.search(read(path), after)
            if m:
                return m
        if proc is not None and proc.poll() is not None:
            return None
        time.sleep(0.05)
    return None


def stop_all(procs):
    """Kills what still runs of the processes and reaps them all."""
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()


def make_certs(directory, domain):
    """A local CA (ca.pem) and a certificate for the domain and its subdomains (cert.pem, key.pem)."""
    subprocess.run(["bash", os.path.join(os.environ["QVN_SOURCE_ROOT"], "tools/relay/make-certs.sh"), directory,
                    domain], check=True, capture_output=True)


def relay_command(domain, certs, secret, port=0, extra=()):
    """qvn-relay on 127.0.0.1:port (0: any) with the certificates of make_certs in `certs`; a secret of
    None starts an open relay, one that asks no client to authenticate."""
    secret_args = [] if secret is None else ["--secret", secret]
    return [os.path.join(os.environ["QVN_BINARY_DIR"], "qvn-relay"), "--domain", domain, "--listen",
            f"127.0.0.1:{port}", "--cert", os.path.join(certs, "cert.pem"), "--key", os.path.join(certs, "key.pem"),
            *secret_args, *extra]


def relay_names(domain, relay_port, ca):
    """The settings that point qvn at the relay on 127.0.0.1:relay_port and make it trust the CA file."""
    return {
        "BUILTIN_TUNNEL": domain,
        "TUNNEL_TOKEN_SERVER_URL": f"https://{domain}",
        "QVN_RELAY_ADDRESS": f"127.0.0.1:{relay_port}",
        "SSL_CERT_FILE": ca,
    }


def report(failures, passed):
    """Prints the failures, or the line `passed` when there are none, and exits with the matching status."""
    if failures:
        print(f"{len(failures)} failure(s):")
        for failure in failures:
            print(" -", failure)
        sys.exit(1)
    print(passed)
    sys.exit(0)


class Lab:
    """One script's run: its work directory, started processes and collected failures.

    `dump` names files of the work directory whose tails are printed when something failed.
    """

    def __init__(self, name, prefix, dump=()):
        self.name = name
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.procs = []
        self.failures = []
        self.dump = dump

    def check(self, name, cond, detail=""):
        if not cond:
            self.failures.append(f"{name}: {detail}")
        return cond

    def cleanup(self):
        stop_all(self.procs)
        if self.failures:
            for name in self.dump:
                path = os.path.join(self.work, name)
                if os.path.exists(path):
                    print(f"--- {name}\n" + read(path)[-3000:])
        shutil.rmtree(self.work, ignore_errors=True)

    def finish(self):
        self.cleanup()
        report(self.failures, f"{self.name}: ok")

    def make_certs(self, domain):
        """A local CA and a certificate for the domain and its subdomains, in <work>/certs."""
        make_certs(f"{self.work}/certs", domain)

    def start_relay(self, domain, secret, port=0, log=None, log_mode="w", extra=()):
        """Starts qvn-relay on 127.0.0.1:port (0: any) with the certificates of make_certs and returns
        (process, port); secret None makes it an open relay; its standard output goes to <work>/relay.out, its log to <work>/<log> (or
        nowhere). When it does not start, the run fails and ends here."""
        out = f"{self.work}/relay.out"
        with open(out, "w") as f, open(f"{self.work}/{log}" if log else os.devnull, log_mode) as err:
            p = subprocess.Popen(relay_command(domain, f"{self.work}/certs", secret, port, extra), stdout=f, stderr=err)
        self.procs.append(p)
        m = wait_for(out, LISTENING_RE, 30)
        if not self.check("relay", m is not None, "relay did not start"):
            self.finish()
        return p, int(m.group(1))

    def relay_env(self, domain, relay_port, **extra):
        """The environment of a `qvn` that uses the relay on 127.0.0.1:relay_port and trusts the local
        CA, with its storage and home in the work directory and no display; `extra` goes over it."""
        env = {k: v for k, v in os.environ.items() if k not in HARNESS_NAMES}
        env.update(relay_names(domain, relay_port, f"{self.work}/certs/ca.pem"))
        env.update({
            "QVN_STORAGE_LOCATION": self.work,
            "HOME": self.work,
            "DISPLAY": "",
            "WAYLAND_DISPLAY": "",
        })
        env.update(extra)
        return env
