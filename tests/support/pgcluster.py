#!/usr/bin/env python3
"""A throw-away PostgreSQL cluster for tests: initdb and pg_ctl from Debian's postgresql package in a
temporary directory, listening only on a Unix socket there (no TCP port). initdb refuses to run as
root, so under root the cluster belongs to `nobody`.

As a module: `with PgCluster() as pg: pg.create_database("x"); pg.url("x")`.
As a program: `pgcluster.py CMD ARGS...` runs CMD with QVN_TEST_DATABASE set to the URL of a fresh
database and exits with its status; without the PostgreSQL binaries it prints why and exits 77
(ctest's SKIP_RETURN_CODE).
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.parse

SKIP = 77


def find_bindir():
    """The directory of initdb and pg_ctl: QVN_PG_BINDIR, Debian's newest /usr/lib/postgresql/N/bin, or PATH."""
    wanted = os.environ.get("QVN_PG_BINDIR")
    candidates = [wanted] if wanted else []
    candidates += sorted(glob.glob("/usr/lib/postgresql/*/bin"), key=lambda p: int(p.split("/")[-2]), reverse=True)
    on_path = shutil.which("initdb")
    if on_path:
        candidates.append(os.path.dirname(on_path))
    for c in candidates:
        if c and os.access(os.path.join(c, "initdb"), os.X_OK) and os.access(os.path.join(c, "pg_ctl"), os.X_OK):
            return c
    return None


class PgCluster:
    USER = "qvn"

    def __init__(self):
        self.bindir = find_bindir()
        if not self.bindir:
            raise FileNotFoundError("PostgreSQL binaries (initdb, pg_ctl) not found in /usr/lib/postgresql/*/bin "
                                    "or on PATH: install the postgresql package (scripts/install-deps.sh)")
        # The socket path must stay under 107 bytes, so not under a long TMPDIR.
        self.dir = tempfile.mkdtemp(prefix="qvn-pg-", dir="/tmp")
        self.data = os.path.join(self.dir, "data")
        self.log = os.path.join(self.dir, "server.log")
        self.as_owner = []
        if os.geteuid() == 0:
            shutil.chown(self.dir, user="nobody")
            self.as_owner = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"]
        self.started = False

    def _run(self, *args):
        out = subprocess.run([*self.as_owner, *args], capture_output=True, text=True, timeout=120, cwd=self.dir)
        if out.returncode != 0:
            raise RuntimeError(f"{os.path.basename(args[0])} failed: {out.stdout[-1500:]}{out.stderr[-1500:]}")
        return out.stdout

    def start(self):
        self._run(os.path.join(self.bindir, "initdb"), "-D", self.data, "-U", self.USER, "-A", "trust", "-E", "UTF8",
                  "--no-sync", "--no-instructions")
        options = f"-k {self.dir} -c listen_addresses='' -c fsync=off -c max_connections=200"
        self._run(os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-l", self.log, "-o", options, "-w", "-t",
                  "60", "start")
        self.started = True
        return self

    def stop(self):
        if self.started:
            try:
                self._run(os.path.join(self.bindir, "pg_ctl"), "-D", self.data, "-m", "immediate", "-w", "stop")
            finally:
                self.started = False
        shutil.rmtree(self.dir, ignore_errors=True)

    def url(self, database):
        return (f"postgresql://{self.USER}@/{urllib.parse.quote(database)}?host="
                f"{urllib.parse.quote(self.dir, safe='')}")

    def psql(self, database, sql):
        """One statement through psql (in the same bin directory); its unaligned output."""
        out = subprocess.run([os.path.join(self.bindir, "psql"), "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1",
                              "-d", self.url(database), "-c", sql], capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise RuntimeError(f"psql: {out.stderr.strip()}")
        return out.stdout.strip()

    def create_database(self, name):
        # The name is ours (letters, digits, underscores), so it can stand as an identifier.
        if not name.replace("_", "").isalnum():
            raise ValueError(name)
        self.psql("postgres", f'CREATE DATABASE "{name}"')
        return self.url(name)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    try:
        cluster = PgCluster()
    except FileNotFoundError as e:
        print(f"SKIP: {e}")
        return SKIP
    with cluster:
        env = {**os.environ, "QVN_TEST_DATABASE": cluster.create_database("qvn_test")}
        return subprocess.run(argv[1:], env=env).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv))
