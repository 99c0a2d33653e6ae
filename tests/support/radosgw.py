"""A one-node Ceph cluster with its RADOS Gateway, for the S3 tests and benchmarks: one monitor, one
OSD on the in-memory object store, radosgw on 127.0.0.1, all in a temporary directory, on free ports,
without authentication inside the cluster (the gateway itself checks SigV4 against its one user).

Used as a module (RadosGateway) or run as a program: `radosgw.py DIR` starts it, writes DIR/s3.json
(endpoint, region, bucket-less credentials; 0600), prints "radosgw ready on URL" and runs until
SIGTERM or SIGINT. Nothing leaves loopback; run it inside tests/loopback-only.sh where possible.
"""
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import uuid

REGION = "us-east-1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def available():
    """Why the cluster cannot start here, or None when its programs are installed."""
    for program in ("ceph-mon", "ceph-osd", "radosgw", "radosgw-admin", "monmaptool", "ceph"):
        if shutil.which(program) is None:
            return f"{program} is not installed (scripts/install-deps.sh installs it)"
    return None


class RadosGateway:
    def __init__(self, directory, memory_bytes=4 << 30):
        self.dir = os.path.abspath(directory)
        self.memory_bytes = memory_bytes
        self.procs = []
        self.endpoint = None
        self.access_key = None
        self.secret_key = None

    def _conf(self, mon_port, rgw_port, fsid):
        d = self.dir
        return f"""[global]
fsid = {fsid}
mon host = v1:127.0.0.1:{mon_port}
public addr = 127.0.0.1
auth cluster required = none
auth service required = none
auth client required = none
ms bind msgr2 = false
ms bind ipv6 = false
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon warn on pool no redundancy = false
mon data avail warn = 1
mon data avail crit = 0
osd crush chooseleaf type = 0
osd pool default pg num = 8
osd pool default pgp num = 8
mon max pg per osd = 1000
run dir = {d}/run
admin socket = {d}/run/$name.asok
log file = {d}/log/$name.log
mon data = {d}/mon
osd data = {d}/osd
osd objectstore = memstore
memstore device bytes = {self.memory_bytes}
osd max object name len = 256
osd max object namespace len = 64
[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:{rgw_port}
rgw data = {d}/rgw
rgw enable usage log = false
"""

    def _run(self, *args, timeout=60):
        return subprocess.run(list(args), check=True, capture_output=True, text=True, timeout=timeout)

    def _daemon(self, *args):
        log = open(os.path.join(self.dir, "log", os.path.basename(args[0]) + ".out"), "w")
        self.procs.append(subprocess.Popen(list(args) + ["-f"], stdout=log, stderr=subprocess.STDOUT,
                                           stdin=subprocess.DEVNULL))

    def start(self, seconds=120, attempts=3):
        """Starts the cluster; a daemon that dies while it comes up (seen on loaded machines: the OSD
        refused by its fresh monitor as "wrong fsid") makes it start afresh, up to `attempts` times."""
        why = available()
        if why:
            raise RuntimeError(why)
        for attempt in range(1, attempts + 1):
            try:
                return self._start_once(seconds)
            except (RuntimeError, subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
                self.stop()
                if attempt == attempts:
                    raise
                kept = os.path.join(self.dir, f"failed-start-{attempt}")
                shutil.rmtree(kept, ignore_errors=True)
                os.makedirs(kept)
                for sub in ("mon", "osd", "rgw", "run", "log", "ceph.conf", "monmap"):
                    if os.path.exists(os.path.join(self.dir, sub)):
                        shutil.move(os.path.join(self.dir, sub), kept)  # kept for a look at what failed
                print(f"radosgw: start {attempt} failed ({e}), starting afresh", file=sys.stderr)

    def _start_once(self, seconds):
        for sub in ("mon", "osd", "rgw", "run", "log"):
            os.makedirs(os.path.join(self.dir, sub), exist_ok=True)
        mon_port, rgw_port, fsid = free_port(), free_port(), str(uuid.uuid4())
        conf = os.path.join(self.dir, "ceph.conf")
        with open(conf, "w") as f:
            f.write(self._conf(mon_port, rgw_port, fsid))
        c = ["-c", conf]
        monmap = os.path.join(self.dir, "monmap")
        self._run("monmaptool", "--create", "--addv", "a", f"[v1:127.0.0.1:{mon_port}]", "--fsid", fsid, monmap)
        self._run("ceph-mon", *c, "--mkfs", "-i", "a", "--monmap", monmap)
        self._daemon("ceph-mon", *c, "-i", "a")
        osd_id = self._run("ceph", *c, "--connect-timeout", "30", "osd", "create").stdout.strip()
        self._run("ceph-osd", *c, "-i", osd_id, "--mkfs")
        self._daemon("ceph-osd", *c, "-i", osd_id)
        self._daemon("radosgw", *c, "-n", "client.rgw")
        self.endpoint = f"http://127.0.0.1:{rgw_port}"
        deadline = time.monotonic() + seconds
        while True:
            for p in self.procs:
                if p.poll() is not None:
                    raise RuntimeError(f"{p.args[0]} ended with status {p.returncode}; see {self.dir}/log")
            try:
                with urllib.request.urlopen(self.endpoint + "/", timeout=2):
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError(f"radosgw did not answer within {seconds} s; see {self.dir}/log")
            time.sleep(0.2)
        self.access_key = "QVN" + secrets.token_hex(8).upper()
        self.secret_key = secrets.token_urlsafe(30)
        self._run("radosgw-admin", *c, "user", "create", "--uid", "qvn-test", "--display-name", "qvn test",
                  "--access-key", self.access_key, "--secret", self.secret_key)
        return self

    def settings(self):
        return {"endpoint": self.endpoint, "region": REGION, "accessKey": self.access_key,
                "secretKey": self.secret_key}

    def stop(self):
        # A throw-away cluster in memory: nothing to shut down gracefully.
        for p in reversed(self.procs):
            if p.poll() is None:
                p.kill()
            p.wait()
        self.procs = []

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main():
    if len(sys.argv) != 2:
        print("usage: radosgw.py DIR", file=sys.stderr)
        return 2
    gateway = RadosGateway(sys.argv[1])
    stopping = []
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stopping.append(True))
    try:
        gateway.start()
        path = os.path.join(gateway.dir, "s3.json")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(gateway.settings(), f)
        print(f"radosgw ready on {gateway.endpoint}", flush=True)
        while not stopping:
            signal.pause()
    finally:
        gateway.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
