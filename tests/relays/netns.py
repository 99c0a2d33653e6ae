"""Gives a test a resolver of its own: re-runs the script in a private mount namespace where
/etc/resolv.conf names 127.0.0.1, so that names resolve through the test's TestResolver while the
network namespace the harness made (only loopback) keeps everything on this machine."""
import os
import subprocess
import sys
import tempfile

MARK = "QVN_TEST_RESOLVER_NS"


def own_resolver_or_skip():
    """Returns inside the namespace; the outer process waits and exits with the inner status. Exits
    with 77 (skipped) where namespaces or binding port 53 are not permitted."""
    if os.environ.get(MARK) == "1":
        return
    if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0 or \
            subprocess.run(["ip", "addr", "show", "lo"], capture_output=True).returncode != 0:
        print("SKIP: no mount namespace for a test resolver")
        sys.exit(77)
    conf = tempfile.NamedTemporaryFile("w", prefix="qvn-resolv-", suffix=".conf", delete=False)
    conf.write("nameserver 127.0.0.1\noptions timeout:2 attempts:2\n")
    conf.close()
    script = 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"'
    env = dict(os.environ, **{MARK: "1"})
    try:
        code = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", conf.name, sys.executable, *sys.argv],
                              env=env).returncode
    finally:
        os.unlink(conf.name)
    sys.exit(code)
