#!/usr/bin/python3
"""The real `qvn download` against our own sharing server: directly on loopback (the server host of the
server tests) and through a local qvn-relay with `qvn share`, exactly as a recipient on the internet uses
a link. Usage: download_e2e.py [direct|relay] (both when omitted)."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvnlab  # noqa: E402

QVN = os.environ["QVN_BIN"]
BIN = os.environ["QVN_BINARY_DIR"]
SRC = os.environ["QVN_SOURCE_ROOT"]
HOST = os.path.join(BIN, "qvn_server_host")
UID = "dluid001"
PROCS = []


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def unread_from(port):
    """Bytes waiting unread in the sockets connected to 127.0.0.1:port, or None when there is none."""
    unread = None
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if int(fields[2].split(":")[1], 16) == port:
                unread = (unread or 0) + int(fields[4].split(":")[1], 16)
    return unread


def wait_line(proc, pattern, seconds=30):
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        if not line:
            if proc.poll() is not None:
                break
            continue
        seen.append(line)
        match = re.search(pattern, line)
        if match:
            return match
    fail("no line matching %r; got %r" % (pattern, seen))


def start_host(directory, name, *extra):
    proc = subprocess.Popen([HOST, "--dir", directory, "--file", name, "--uid", UID, "--base-dir", SRC, "--relay-only",
                             *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    PROCS.append(proc)
    port = int(wait_line(proc, r"^PORT (\d+)").group(1))
    return proc, "http://127.0.0.1:%d/%s" % (port, UID)


def download(url, out, *extra, env=None):
    run_env = dict(os.environ, **(env or {}))
    return subprocess.run([QVN, "download", url, "-o", out, *extra], capture_output=True, text=True, env=run_env,
                          timeout=180, stdin=subprocess.DEVNULL)


def expect_ok(result, path, original, what):
    check(result.returncode == 0, "%s: exit %d\n%s\n%s" % (what, result.returncode, result.stdout, result.stderr))
    check("Downloaded: " + path in result.stdout, "%s: no 'Downloaded:' line\n%s" % (what, result.stdout))
    check(digest(path) == digest(original), "%s: bytes differ" % what)


def make_share(work, prefix, name, size):
    """A share folder holding one random file of that size, and an empty output folder beside it."""
    share = os.path.join(work, prefix + "share")
    out = os.path.join(work, prefix + "out")
    os.makedirs(share)
    os.makedirs(out)
    blob = os.path.join(share, name)
    with open(blob, "wb") as f:
        f.write(os.urandom(size))
    return share, out, blob


def direct(work):
    share, out, blob = make_share(work, "", "blob.bin", 3 * 262144 + 12345)
    target = os.path.join(out, "blob.bin")
    with open(blob, "rb") as f:
        original = f.read()

    _, link = start_host(share, "blob.bin")
    expect_ok(download(link, out), target, blob, "file")

    # --resume after a partial file: the rest is appended.
    with open(target, "wb") as f:
        f.write(original[:300000])
    expect_ok(download(link, out, "--resume"), target, blob, "resume")
    # --resume with a complete file: nothing is fetched, the file stays as it is.
    before = os.stat(target).st_mtime_ns
    expect_ok(download(link, out, "--resume"), target, blob, "resume complete")
    check(os.stat(target).st_mtime_ns == before, "a complete file was written again")
    # Without --resume a taken name is left alone and the download gets the next free one.
    with open(target, "wb") as f:
        f.write(b"x" * 5000)
    expect_ok(download(link, out), os.path.join(out, "blob (1).bin"), blob, "taken name")
    check(open(target, "rb").read() == b"x" * 5000, "an existing file was replaced")
    os.remove(os.path.join(out, "blob (1).bin"))

    # Encrypted share, whole and resumed on a block boundary (block 2).
    _, enc = start_host(share, "blob.bin", "--e2ee")
    os.remove(target)
    result = download(enc, out)
    expect_ok(result, target, blob, "e2ee")
    check("End-to-end encryption detected" in result.stdout, "e2ee not announced")
    with open(target, "wb") as f:
        f.write(original[:524288])
    expect_ok(download(enc, out, "--resume"), target, blob, "e2ee resume")

    # Basic credentials.
    _, locked = start_host(share, "blob.bin", "--user", "qvn", "--password", "pw-123")
    os.remove(target)
    expect_ok(download(locked, out, "--auth-user", "qvn", "--auth-password", "pw-123"), target, blob, "auth")
    denied = download(locked, out, "--auth-user", "qvn", "--auth-password", "wrong")
    check(denied.returncode == 1, "wrong password accepted")
    check("Download failed: The password was not accepted (HTTP 401 Unauthorized)" in denied.stdout + denied.stderr,
          "no failure line for a wrong password:\n" + denied.stdout + denied.stderr)

    # A folder arrives as its ZIP archive.
    folder = os.path.join(share, "docs")
    os.makedirs(os.path.join(folder, "sub"))
    files = {"a.txt": b"alpha\n", "sub/b.bin": os.urandom(400000), "sub/empty": b""}
    for rel, data in files.items():
        with open(os.path.join(folder, rel), "wb") as f:
            f.write(data)
    _, docs = start_host(share, "docs")
    result = download(docs, out)
    check(result.returncode == 0, "folder: exit %d\n%s%s" % (result.returncode, result.stdout, result.stderr))
    zipped = re.search(r"Downloaded: (.*)", result.stdout).group(1).strip()
    check(zipped.endswith(".zip"), "folder saved as " + zipped)
    with zipfile.ZipFile(zipped) as archive:
        check(archive.testzip() is None, "archive is corrupt")
        for rel, data in files.items():
            names = [n for n in archive.namelist() if n.endswith(rel)]
            check(names and archive.read(names[0]) == data, "archive lacks " + rel)

    # Ctrl+C while the body stalls: the command unwinds promptly with status 130 and keeps the partial file.
    routes = os.path.join(work, "stall-routes.json")
    sharing = {"Server": "QVN Server/3.7.0", "QVN-Mode": "HTTP"}
    with open(routes, "w") as f:
        f.write('{"/%s": {"headers": %s}, "/%s/download": {"bodyFile": "%s", "stallAfter": 100000, "stallSeconds": 60,'
                ' "headers": {"Content-Disposition": "attachment; filename=stalled.bin"}}}'
                % (UID, str(sharing).replace("'", '"'), UID, blob))
    stand_in = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "tests/downloader/stand_in_server.py"), routes,
                                 os.path.join(work, "stall.log")], stdout=subprocess.PIPE, text=True)
    PROCS.append(stand_in)
    stall_port = wait_line(stand_in, r"^PORT (\d+)").group(1)
    receiver = subprocess.Popen([QVN, "download", "http://127.0.0.1:%s/%s" % (stall_port, UID), "-o", out],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    PROCS.append(receiver)
    partial = os.path.join(out, "stalled.bin")
    # The file may sit in the writer's buffer until exit: wait until the receiver has taken every
    # byte the stand-in sent out of its socket.
    check(wait_line(stand_in, r"^STALLED ") is not None, "stand-in never reached its stall")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and unread_from(int(stall_port)) != 0:
        time.sleep(0.05)
    check(os.path.exists(partial), "stalled download wrote nothing")
    receiver.send_signal(signal.SIGINT)
    try:
        text, _ = receiver.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        fail("Ctrl+C did not end a stalled download within 5 seconds")
    check(receiver.returncode == 130, "Ctrl+C exit status %s: %s" % (receiver.returncode, text))
    check("Exiting on user request (Ctrl+C)..." in text, "no exit line after Ctrl+C: " + text)
    check(os.path.getsize(partial) == 100000, "partial file not kept after Ctrl+C")

    # A link whose server is gone.
    gone = download("http://127.0.0.1:1/" + UID, out)
    check(gone.returncode == 1 and "Download failed: Failed to connect server 127.0.0.1:1: Connection refused"
          in gone.stdout + gone.stderr, "unreachable link: " + gone.stdout + gone.stderr)
    print("direct: ok")


def relay(work):
    certs = os.path.join(work, "certs")
    qvnlab.make_certs(certs, "relay.test")
    proc = subprocess.Popen(qvnlab.relay_command("relay.test", certs, os.urandom(12).hex()),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    PROCS.append(proc)
    port = wait_line(proc, qvnlab.LISTENING_RE).group(1)
    env = qvnlab.relay_names("relay.test", port, os.path.join(certs, "ca.pem"))
    share, out, blob = make_share(work, "relay-", "sample file.bin", 2 * 1048576 + 17)

    for label, extra in (("relay", []), ("relay e2ee", ["--e2ee"])):
        sharer = subprocess.Popen([QVN, "share", blob, *extra], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, env=dict(os.environ, **env))
        PROCS.append(sharer)
        link = wait_line(sharer, r"(https://\d+\.relay\.test/[A-Za-z0-9_-]+)", 60).group(1)
        target = os.path.join(out, "sample file.bin")
        if os.path.exists(target):
            os.remove(target)
        result = download(link, out, env=dict(env, DISABLE_WEBRTC="True"))
        expect_ok(result, target, blob, label)
        with open(target, "rb") as f:
            head = f.read(1000000)
        with open(target, "wb") as f:
            f.write(head)
        expect_ok(download(link, out, "--resume", env=dict(env, DISABLE_WEBRTC="True")), target, blob,
                  label + " resume")
        sharer.send_signal(signal.SIGINT)
        sharer.wait(timeout=30)

    # A folder through the relay arrives as its archive.
    folder = os.path.join(share, "album")
    os.makedirs(folder)
    photo = os.urandom(700000)
    with open(os.path.join(folder, "photo.jpg"), "wb") as f:
        f.write(photo)
    sharer = subprocess.Popen([QVN, "share", folder], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=dict(os.environ, **env))
    PROCS.append(sharer)
    link = wait_line(sharer, r"(https://\d+\.relay\.test/[A-Za-z0-9_-]+)", 60).group(1)
    result = download(link, out, env=dict(env, DISABLE_WEBRTC="True"))
    check(result.returncode == 0, "relay folder: exit %d\n%s%s" % (result.returncode, result.stdout, result.stderr))
    zipped = re.search(r"Downloaded: (.*)", result.stdout).group(1).strip()
    with zipfile.ZipFile(zipped) as archive:
        names = [n for n in archive.namelist() if n.endswith("photo.jpg")]
        check(names and archive.read(names[0]) == photo, "relay folder archive lacks the photo")
    sharer.send_signal(signal.SIGINT)
    sharer.wait(timeout=30)

    # Once the share has stopped the relay answers 404 for its address: the share has ended.
    ended = download(link, out, env=dict(env, DISABLE_WEBRTC="True"))
    said = ended.stdout + ended.stderr
    check(ended.returncode == 1 and "Download failed: This share has ended" in said and "contact us" not in said,
          "ended share through the relay: " + said)
    # Without the local CA the relay's certificate cannot be verified: the address and the certificate are named.
    untrusted = dict(env)
    del untrusted["SSL_CERT_FILE"]
    result = subprocess.run([QVN, link, "-o", out], capture_output=True, text=True, timeout=60,
                            env=dict({k: v for k, v in os.environ.items() if k != "SSL_CERT_FILE"}, **untrusted),
                            stdin=subprocess.DEVNULL)
    host = re.search(r"https://([^/]+)/", link).group(1)
    said = result.stdout + result.stderr
    check(result.returncode == 1 and ("Failed to connect server %s:443" % host) in said
          and "TLS certificate verification failed" in said and "relay.test" in said.split("certificate for", 1)[-1],
          "untrusted relay certificate: " + said)

    # The share's password from the environment, the recipient's from a prompt on standard input.
    sharer = subprocess.Popen([QVN, "share", blob], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=dict(os.environ, QVN_AUTH_PASSWORD="env-pw-9", **env))
    PROCS.append(sharer)
    link = wait_line(sharer, r"(https://\d+\.relay\.test/[A-Za-z0-9_-]+)", 60).group(1)
    target = os.path.join(out, "sample file.bin")
    if os.path.exists(target):
        os.remove(target)
    refused = download(link, out, env=dict(env, DISABLE_WEBRTC="True"))
    check(refused.returncode == 1 and "password-protected" in refused.stdout + refused.stderr,
          "password from the environment: " + refused.stdout + refused.stderr)
    prompted = subprocess.run([QVN, link, "-o", out, "--auth-password", "-"], input="env-pw-9\n", capture_output=True,
                              text=True, timeout=120, env=dict(os.environ, DISABLE_WEBRTC="True", **env))
    expect_ok(prompted, target, blob, "password from standard input")
    check("env-pw-9" not in prompted.stdout + prompted.stderr, "the password was printed")
    sharer.send_signal(signal.SIGINT)
    sharer.wait(timeout=30)
    print("relay: ok")


def main():
    parts = sys.argv[1:] or ["direct", "relay"]
    work = tempfile.mkdtemp(prefix="qvn-dl-e2e.")
    try:
        for part in parts:
            {"direct": direct, "relay": relay}[part](work)
    finally:
        qvnlab.stop_all(PROCS)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
