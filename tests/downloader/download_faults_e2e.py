#!/usr/bin/python3
"""The real `qvn LINK` against our own sharing server and against a scripted hostile one: what a
recipient sees when a file is empty, a name is taken, a download is cut short or interrupted, or a
server lies about ranges, sizes, names or encryption. Usage: download_faults_e2e.py"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import download_e2e as e2e  # noqa: E402
import qvnlab  # noqa: E402
from download_e2e import QVN, SRC, check, fail, start_host, wait_line  # noqa: E402

SHARING = {"Server": "QVN Server/3.7.0", "QVN-Mode": "HTTP"}


def qvn(*args, cwd=None, env=None, stdin=None, text=True, timeout=120):
    return subprocess.run([QVN, *args], capture_output=True, text=text, cwd=cwd, timeout=timeout,
                          env=dict(os.environ, **(env or {})), input=stdin,
                          stdin=None if stdin is not None else subprocess.DEVNULL)


def said(result):
    out = result.stdout if isinstance(result.stdout, str) else result.stdout.decode(errors="replace")
    return out + result.stderr


class StandIn:
    """stand_in_server.py serving one share whose routes a case can change."""

    def __init__(self, work, routes):
        self.routes = os.path.join(work, "routes-%d.json" % id(self))
        self.set(routes)
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(SRC, "tests/downloader/stand_in_server.py"),
                                      self.routes, os.path.join(work, "stand-in-%d.log" % id(self))],
                                     stdout=subprocess.PIPE, text=True)
        e2e.PROCS.append(self.proc)
        self.link = "http://127.0.0.1:%s/%s" % (wait_line(self.proc, r"^PORT (\d+)").group(1), e2e.UID)

    def set(self, routes):
        with open(self.routes + ".tmp", "w") as f:
            json.dump(routes, f)
        os.replace(self.routes + ".tmp", self.routes)


def share_routes(body_file, name, **download):
    route = {"bodyFile": body_file, "range": True,
             "headers": dict(SHARING, **{"Content-Disposition": "attachment; filename=" + name})}
    route.update(download)
    return {"/" + e2e.UID: {"headers": SHARING}, "/" + e2e.UID + "/download": route}


def fresh(path):
    if os.path.isdir(path):
        shutil.rmtree(path)
    os.makedirs(path)
    return path


def empty_file(work):
    share = fresh(os.path.join(work, "empty-share"))
    open(os.path.join(share, "empty.txt"), "w").close()
    # WebRTC on, as a real share has it: the attempt finds the item complete before any offer.
    host = subprocess.Popen([e2e.HOST, "--dir", share, "--file", "empty.txt", "--uid", e2e.UID, "--base-dir", SRC],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    e2e.PROCS.append(host)
    link = "http://127.0.0.1:%s/%s" % (wait_line(host, r"^PORT (\d+)").group(1), e2e.UID)
    here = fresh(os.path.join(work, "empty-here"))
    out = fresh(os.path.join(work, "empty-out"))
    for args, cwd, expected in (([], here, os.path.join(here, "empty.txt")),
                                (["-o", out], None, os.path.join(out, "empty.txt"))):
        result = qvn(link, *args, cwd=cwd)
        check(result.returncode == 0, "empty file: exit %d\n%s" % (result.returncode, said(result)))
        check(os.path.isfile(expected) and os.path.getsize(expected) == 0,
              "empty file %s not created: %s\n%s" % (expected, os.listdir(os.path.dirname(expected)), said(result)))


def taken_names(work, blob, original):
    share = os.path.dirname(blob)
    _, link = start_host(share, "blob.bin")
    out = fresh(os.path.join(work, "taken-out"))
    mine = os.path.join(out, "blob.bin")
    with open(mine, "wb") as f:
        f.write(b"my own file, not the download")
    for n in (1, 2):
        result = qvn(link, "-o", out)
        target = os.path.join(out, "blob (%d).bin" % n)
        check(result.returncode == 0 and ("Downloaded: " + target) in result.stdout,
              "taken name %d: %s" % (n, said(result)))
        check(open(target, "rb").read() == original, "taken name: bytes of %s differ" % target)
    check(open(mine, "rb").read() == b"my own file, not the download", "an existing file was overwritten")
    # --resume keeps to the plain name: it continues what is there.
    with open(mine, "wb") as f:
        f.write(original[:200000])
    result = qvn(link, "-o", out, "--resume")
    check(result.returncode == 0 and open(mine, "rb").read() == original, "resume of the plain name: " + said(result))


def interrupted(work, blob, original):
    """Ctrl+C in the middle: status 130, the partial file kept, and the printed command resumes it."""
    out = fresh(os.path.join(work, "int-out"))
    stand_in = StandIn(work, share_routes(blob, "stalled.bin", stallAfter=100000, stallSeconds=60))
    receiver = subprocess.Popen([QVN, stand_in.link, "-o", out], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
    e2e.PROCS.append(receiver)
    partial = os.path.join(out, "stalled.bin")
    # The bytes may sit in the writer's buffer until exit: wait until the stand-in has sent them all and
    # the receiver has taken them out of its socket, well before its read time-out.
    check(wait_line(stand_in.proc, r"^STALLED ") is not None, "stand-in never reached its stall")
    port = int(stand_in.link.split(":")[2].split("/")[0])
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and e2e.unread_from(port) != 0:
        time.sleep(0.05)
    receiver.send_signal(signal.SIGINT)
    text, _ = receiver.communicate(timeout=10)
    check(receiver.returncode == 130, "Ctrl+C exit status %s: %s" % (receiver.returncode, text))
    check(os.path.getsize(partial) == 100000, "partial file not kept")
    hint = [line for line in text.splitlines() if line.startswith("Resume with: ")]
    check(hint and "--resume" in hint[0] and partial in hint[0], "no resume command after Ctrl+C: " + text)
    stand_in.set(share_routes(blob, "stalled.bin"))
    resumed = subprocess.run(hint[0][len("Resume with: "):], shell=True, capture_output=True, text=True, timeout=120,
                             env=dict(os.environ, PATH=os.path.dirname(QVN) + ":" + os.environ["PATH"]))
    check(resumed.returncode == 0 and open(partial, "rb").read() == original, "printed resume command: " + said(resumed))

    # A failed download (connection lost) is status 1 with the same hint.
    stand_in.set(share_routes(blob, "cut.bin", cutAfter=300000))
    result = qvn(stand_in.link, "-o", out)
    check(result.returncode == 1 and "Resume with: " in said(result), "cut download: " + said(result))


def lying_ranges(work, blob, original):
    out = fresh(os.path.join(work, "range-out"))
    target = os.path.join(out, "r.bin")
    for label, lie in (("range from 0", {"rangeFrom": 0}), ("other total", {"rangeTotal": len(original) + 5})):
        stand_in = StandIn(work, share_routes(blob, "r.bin", **lie))
        with open(target, "wb") as f:
            f.write(original[:300000])
        for attempt in (1, 2):
            result = qvn(stand_in.link, "-o", out, "--resume")
            check(result.returncode == 1, "%s, resume %d: exit %d\n%s" % (label, attempt, result.returncode,
                                                                          said(result)))
            check(open(target, "rb").read() == original[:300000], "%s: the partial file was changed" % label)


def endless_body(work):
    out = fresh(os.path.join(work, "endless-out"))
    stand_in = StandIn(work, {"/" + e2e.UID: {"headers": SHARING},
                              "/" + e2e.UID + "/download": {
                                  "endless": True, "body": "y" * 65536,
                                  "headers": dict(SHARING, **{"Content-Disposition": "attachment; filename=e.bin"}),
                                  "methods": {"HEAD": {"headers": dict(SHARING, **{
                                      "Content-Length": "1000",
                                      "Content-Disposition": "attachment; filename=e.bin"})}}}})
    try:
        result = qvn(stand_in.link, "-o", out, timeout=60)
    except subprocess.TimeoutExpired:
        fail("an endless body was still being written after 60 s: %d bytes"
             % os.path.getsize(os.path.join(out, "e.bin")))
    check(result.returncode == 1 and "more than the announced 1000 bytes" in said(result), "endless: " + said(result))
    check(os.path.getsize(os.path.join(out, "e.bin")) == 1000, "endless body: %d bytes written"
          % os.path.getsize(os.path.join(out, "e.bin")))


def planted_links(work, blob, original):
    out = fresh(os.path.join(work, "link-out"))
    outside = fresh(os.path.join(work, "outside"))
    victim = os.path.join(outside, "victim")
    with open(victim, "wb") as f:
        f.write(b"precious")
    os.symlink(victim, os.path.join(out, "blob.bin"))
    _, link = start_host(os.path.dirname(blob), "blob.bin")
    result = qvn(link, "-o", out, "--resume")
    check(result.returncode == 1 and "symbolic link" in said(result), "planted link with --resume: " + said(result))
    check(open(victim, "rb").read() == b"precious", "the download wrote through a planted link")
    result = qvn(link, "-o", out)
    check(result.returncode == 0 and open(os.path.join(out, "blob (1).bin"), "rb").read() == original,
          "planted link without --resume: " + said(result))
    check(open(victim, "rb").read() == b"precious" and os.path.islink(os.path.join(out, "blob.bin")),
          "the planted link or its target changed")
    # A server-chosen dotfile name loses its dot.
    stand_in = StandIn(work, share_routes(blob, ".bashrc"))
    result = qvn(stand_in.link, "-o", out)
    check(result.returncode == 0 and os.path.isfile(os.path.join(out, "bashrc"))
          and not os.path.exists(os.path.join(out, ".bashrc")), "dotfile name: " + said(result))


def encryption_downgrade(work, blob):
    mode = dict(SHARING, **{"QVN-Mode": "HTTP+E2EE"})
    for label, manifest in (("404", {"status": 404}), ("not JSON", {"body": "<html>"}),
                            ("disabled", {"body": '{"e2eeEnabled": false}'})):
        out = fresh(os.path.join(work, "e2ee-out"))
        routes = share_routes(blob, "secret.bin")
        routes["/" + e2e.UID] = {"headers": mode}
        routes["/" + e2e.UID + "/download"]["headers"].update(mode)
        routes["/" + e2e.UID + "/e2ee/manifest"] = manifest
        result = qvn(StandIn(work, routes).link, "-o", out)
        check(result.returncode == 1 and "End-to-end encryption detected" in said(result),
              "downgrade (%s): %s" % (label, said(result)))
        check(os.listdir(out) == [], "downgrade (%s) saved %s" % (label, os.listdir(out)))


def conventions(work, blob, original):
    share = os.path.dirname(blob)
    _, link = start_host(share, "blob.bin")
    out = fresh(os.path.join(work, "conv-out"))
    # -o -: the content alone on standard output, the messages on standard error.
    result = qvn(link, "-o", "-", text=False)
    check(result.returncode == 0 and result.stdout == original, "-o -: exit %d, %d bytes on stdout\n%s"
          % (result.returncode, len(result.stdout), result.stderr.decode(errors="replace")))
    check(b"Downloaded" in result.stderr and os.listdir(out) == [], "-o -: messages or files misplaced")
    # -q: nothing but errors.
    result = qvn(link, "-o", out, "-q")
    check(result.returncode == 0 and result.stdout == "" and result.stderr == "", "-q printed: " + said(result))
    check(open(os.path.join(out, "blob.bin"), "rb").read() == original, "-q: bytes differ")
    gone = qvn("http://127.0.0.1:1/" + e2e.UID, "-q")
    check(gone.returncode == 1 and "Failed to connect server 127.0.0.1:1: Connection refused" in said(gone),
          "-q hides errors or the refusal is unnamed: " + said(gone))
    # The password from the environment or from standard input instead of the command line.
    _, locked = start_host(share, "blob.bin", "--user", "qvn", "--password", "pw-123")
    result = qvn(locked, "-o", out)
    check(result.returncode == 1 and "password-protected" in said(result) and "--auth-password" in said(result),
          "401 without password: " + said(result))
    result = qvn(locked, "-o", out, "--auth-password", "wrong")
    check(result.returncode == 1 and "password was not accepted" in said(result), "wrong password: " + said(result))
    result = qvn(locked, "-o", out, env={"QVN_AUTH_PASSWORD": "pw-123"})
    check(result.returncode == 0, "QVN_AUTH_PASSWORD: " + said(result))
    result = qvn(locked, "-o", out, "--auth-password", "-", stdin="pw-123\n")
    check(result.returncode == 0, "--auth-password - from standard input: " + said(result))
    # A share that has ended: our server answers 404 for the link.
    result = qvn(link.replace(e2e.UID, "endeduid"), "-o", out)
    check(result.returncode == 1 and "This share has ended" in said(result) and "contact" not in said(result),
          "ended share: " + said(result))


def non_ascii_name(work):
    share = fresh(os.path.join(work, "name-share"))
    name = "résumé €.txt"
    with open(os.path.join(share, name), "wb") as f:
        f.write(b"hello")
    host, link = start_host(share, name)
    # wget reads filename* (RFC 6266); curl -OJ (7.88) reads only the plain, percent-encoded form.
    by_wget = fresh(os.path.join(work, "wget-out"))
    subprocess.run(["wget", "-q", "--content-disposition", link + "/download"], cwd=by_wget, check=True, timeout=60)
    check(os.listdir(by_wget) == [name], "wget --content-disposition saved " + repr(os.listdir(by_wget)))
    by_curl = fresh(os.path.join(work, "curl-out"))
    subprocess.run(["curl", "-sS", "-OJ", link + "/download"], cwd=by_curl, check=True, timeout=60)
    check(len(os.listdir(by_curl)) == 1, "curl -OJ saved " + repr(os.listdir(by_curl)))
    by_qvn = fresh(os.path.join(work, "qvn-out"))
    result = qvn(link, "-o", by_qvn)
    check(result.returncode == 0 and os.listdir(by_qvn) == [name], "qvn saved %r: %s" % (os.listdir(by_qvn),
                                                                                     said(result)))


def main():
    work = tempfile.mkdtemp(prefix="qvn-dl-faults.")
    try:
        share = fresh(os.path.join(work, "share"))
        blob = os.path.join(share, "blob.bin")
        original = os.urandom(3 * 262144 + 12345)
        with open(blob, "wb") as f:
            f.write(original)
        cases = [("empty file", lambda: empty_file(work)),
                 ("taken names", lambda: taken_names(work, blob, original)),
                 ("interrupted", lambda: interrupted(work, blob, original)),
                 ("lying ranges", lambda: lying_ranges(work, blob, original)),
                 ("endless body", lambda: endless_body(work)),
                 ("planted links", lambda: planted_links(work, blob, original)),
                 ("encryption downgrade", lambda: encryption_downgrade(work, blob)),
                 ("conventions", lambda: conventions(work, blob, original)),
                 ("non-ASCII name", lambda: non_ascii_name(work))]
        only = sys.argv[1:]
        for label, run in cases:
            if only and label not in only:
                continue
            run()
            print(label + ": ok", flush=True)
    finally:
        qvnlab.stop_all(e2e.PROCS)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
