"""Runs the S3 client's tests against a one-node Ceph cluster's RADOS Gateway started for this run."""
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import radosgw  # noqa: E402


def main():
    binary = sys.argv[1]
    why = radosgw.available()
    if why:
        print(f"SKIP: {why}")
        return 0
    with tempfile.TemporaryDirectory(prefix="qvn-s3-client-") as work:
        with radosgw.RadosGateway(os.path.join(work, "ceph")) as gateway:
            settings = os.path.join(work, "s3.json")
            with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
                json.dump(gateway.settings(), f)
            env = dict(os.environ, QVN_TEST_S3=settings)
            return subprocess.run([binary], env=env).returncode


if __name__ == "__main__":
    sys.exit(main())
