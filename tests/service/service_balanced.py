"""Two qvn-service instances behind one address (tests/support/balancer.py, a new connection to each
in turn), on one PostgreSQL database (QVN_TEST_DATABASE, from tests/support/pgcluster.py), both
naming the balancer as their public address, with the real `qvn login` and `qvn share --upload`:

  local  one shared items directory. An upload's chunks land on both instances; instance A holds one
         chunk (a simulated stall) and is killed then, and the upload finishes through B by the
         client's chunk retries. Then a third instance takes A's place, `--pause 50` stops half-way,
         the instance that served most of it is killed and `--resume` finishes through the other.
  s3     the items in a RADOS Gateway (tests/support/radosgw.py): the chunks go to the store, so only
         the pause, the kill of the instance that announced the upload and the resume through the
         other are left to show.

Every item downloads byte-identically through the balancer with qvn and curl."""
import json
import os
import random
import re
import signal
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import balancer  # noqa: E402
import qvnlab  # noqa: E402
import servicelab  # noqa: E402

QVN = os.environ["QVN_BIN"]
S3_TOOL = os.path.join(os.environ["QVN_BINARY_DIR"], "tests", "service", "service-s3-tool")
DATABASE = os.environ.get("QVN_TEST_DATABASE")
VARIANT = sys.argv[1] if len(sys.argv) > 1 else "local"
MIB = 1 << 20
BUCKET = "qvn-balanced"
STORED_RE = r"event=chunk_stored uid={uid} index=(\d+)"

if not DATABASE:
    print("QVN_TEST_DATABASE is not set (run through tests/support/pgcluster.py)")
    sys.exit(1)

lab = qvnlab.Lab(f"service_balanced {VARIANT}", "qvn-balanced-", dump=("a.log", "b.log", "c.log", "kill.out", "pause.bin-pause.out", "pause.bin-resume.out"))
check = lab.check
sink = servicelab.MailSink().start()
lb = balancer.Balancer([("127.0.0.1", 1), ("127.0.0.1", 1)]).start()  # slots filled as instances start
gateway = None


def start(name, slot, *extra):
    """An instance on the shared database in balancer slot `slot`."""
    svc = servicelab.Service(lab, sink, name=name, public_url=lb.url, extra=["--database", DATABASE, *storage, *extra])
    lb.set_backend(slot, ("127.0.0.1", svc.port))
    return svc


def kill(svc):
    svc.proc.send_signal(signal.SIGKILL)
    svc.proc.wait()


def log_of(svc, since=0):
    return qvnlab.read(svc.log)[since:]


def stored(svc, uid, since=0, until=None):
    """The chunk indexes of upload uid that svc logged as stored between the two log offsets."""
    return [int(i) for i in re.findall(STORED_RE.format(uid=re.escape(uid)), log_of(svc)[since:until])]


def share(name, path, *options, **env):
    """`qvn share PATH --upload "6 hours" OPTIONS` as a process writing to <work>/<name>.out."""
    out = os.path.join(lab.work, name + ".out")
    with open(out, "w") as f:
        p = subprocess.Popen([QVN, "--cli", "share", path, "--upload", "6 hours", *options], env=dict(client, **env),
                             stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    lab.procs.append(p)
    return p, out


def finished(p, out, name):
    """(status, output, link) of a share once it ends."""
    try:
        p.wait(timeout=180)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    text = qvnlab.read(out)
    m = re.search(r"^(" + re.escape(lb.url) + r"/(0\.[0-9a-f]+)\?until=\S+)$", text, re.M)
    check(f"{name} link", p.returncode == 0 and m, f"{p.returncode}: {text[-2500:]}")
    return p.returncode, text, m


def uid_of(item, *services):
    for svc in services:
        m = re.search(r"event=upload_announced uid=(\S+) item=" + re.escape(item), log_of(svc))
        if m:
            return m.group(1), svc
    return None, None


def downloads(link, item, expected, name):
    """The item through the balancer: the real qvn and curl must both get exactly `expected`."""
    dest = os.path.join(lab.work, "got", name)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    p = subprocess.run([QVN, "--cli", link, "-o", dest], env=client, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    ok = p.returncode == 0 and os.path.exists(dest) and open(dest, "rb").read() == expected
    check(f"{name} qvn download", ok, f"{p.returncode} {p.stdout[-1500:]} {p.stderr[-1500:]}")
    got = subprocess.run(["curl", "-sSfL", f"{lb.url}/{item}/download"], capture_output=True, timeout=120).stdout
    check(f"{name} curl download", got == expected, f"{len(got)} of {len(expected)} bytes")


def write(name, size, seed):
    data = random.Random(seed).randbytes(size)
    path = os.path.join(lab.work, "files", name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return path, data


def pause_kill_resume(pair, name, size, kill_choice):
    """--pause 50 through the pair, the instance kill_choice picks killed, --resume through the other.
    Returns the survivor, the link's match, the connections each took in the paused half and the
    survivor's log length before the resume."""
    path, data = write(name, size, name)
    before = list(lb.counts)
    marks = [len(log_of(s)) for s in pair]
    p, out = share(name + "-pause", path, "--pause", "50", UPLOAD_CONCURRENCY="1")
    p.wait(timeout=180)
    text = qvnlab.read(out)
    check(f"{name} pause", p.returncode == 0 and "Upload paused at 50.0% (5/10 chunks completed)" in text, text[-2000:])
    used = [lb.counts[i] - before[i] for i in range(2)]
    victim = kill_choice(pair, used, marks)
    survivor = pair[1 - victim]
    kill(pair[victim])
    mark = len(log_of(survivor))
    p, out = share(name + "-resume", path, "--resume")
    _, text, m = finished(p, out, name + " resume")
    check(f"{name} resumed", "Resuming upload: " in text and "chunks already completed" in text, text[-2000:])
    if m:
        check(f"{name} resume served by the survivor", "event=upload_ended" in log_of(survivor, mark),
              log_of(survivor, mark)[-2000:])
        downloads(m.group(1), m.group(2), data, name)
    return survivor, m, used, mark


def local_variant(a, b):
    # 1. Chunks on both instances; A killed while it holds one, the upload finished through B.
    path, data = write("kill.bin", 24 * MIB + 123, "kill")
    p, out = share("kill", path)
    stall = qvnlab.wait_for(a.log, r"event=chunk_stall uid=(\S+) index=(\d+)", 120, p)
    check("A holds a chunk", stall, qvnlab.read(out)[-2000:])
    if stall:
        uid, held = stall.group(1), int(stall.group(2))
        both = qvnlab.wait_for(a.log, STORED_RE.format(uid=re.escape(uid)), 120, p) and qvnlab.wait_for(
            b.log, STORED_RE.format(uid=re.escape(uid)), 120, p)
        check("chunks on both instances before the kill", both, log_of(a)[-1500:] + log_of(b)[-1500:])
        check("the upload is not done at the kill", p.poll() is None, qvnlab.read(out)[-2000:])
        kill(a)
        before_kill = set(stored(a, uid))
        _, text, m = finished(p, out, "kill")
        on_b = set(stored(b, uid))
        # The client's retries (the transport's own, then the chunk's) carried the cut requests to B.
        cut = [e for e in lb.ended if e[0] == 0 and e[1] > MIB and e[2] == 0]
        check("chunk requests to A cut by the kill", cut, repr(lb.ended))
        check("the held chunk stored by B after the kill", held in on_b and held not in before_kill,
              f"held {held}, A stored {sorted(before_kill)}, B {sorted(on_b)}")
        check("every chunk stored on one of them", before_kill | on_b == set(range(1, 26)),
              f"A {sorted(before_kill)} B {sorted(on_b)}")
        if m:
            check("B ended the upload", "event=upload_ended uid=" + uid in log_of(b), log_of(b)[-1500:])
            downloads(m.group(1), m.group(2), data, "kill")

    # 2. A third instance in A's place; --pause 50, the busier instance killed, --resume through the other.
    c = start("c", 0)

    def busiest(pair, used, marks):
        return 0 if used[0] >= used[1] else 1

    survivor, m, used, mark = pause_kill_resume([c, b], "pause.bin", 10 * MIB, busiest)
    check("the balancer used both for the paused half", min(used) > 0, repr(used))
    if m:
        uid, _ = uid_of(m.group(2), c, b)
        victim = c if survivor is b else b
        paused = set(stored(victim, uid) + stored(survivor, uid, 0, mark)) if uid else set()
        resumed = stored(survivor, uid, mark) if uid else []
        check("the resume sent the missing chunks, to the survivor", uid and paused and not paused & set(resumed)
              and paused | set(resumed) == set(range(1, 11)), f"{uid}: paused {sorted(paused)} resumed {resumed}")


def s3_variant(a, b):
    def announcer(pair, used, marks):
        text = [log_of(s, marks[i]) for i, s in enumerate(pair)]
        return 0 if "event=upload_announced" in text[0] else 1

    pause_kill_resume([a, b], "pause.bin", 10 * 5 * MIB, announcer)


try:
    storage = ["--chunk-size", "1M", "--items-dir", os.path.join(lab.work, "items")]
    os.makedirs(storage[-1])
    if VARIANT == "s3":
        import radosgw
        why = radosgw.available()
        if why:
            print(f"SKIP: {why}")
            sys.exit(77)
        gateway = radosgw.RadosGateway(os.path.join(lab.work, "rgw"))
        gateway.start()
        settings = os.path.join(lab.work, "s3.json")
        with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            json.dump(gateway.settings(), f)
        subprocess.run([S3_TOOL, settings, "create-bucket", BUCKET], check=True, capture_output=True, timeout=60)
        os.environ["QVN_S3_SECRET_KEY"] = gateway.secret_key  # for the services; taken out of the client's below
        storage = ["--chunk-size", "5M", "--storage", f"s3://{BUCKET}/items", "--s3-endpoint", gateway.endpoint,
                   "--s3-access-key", gateway.access_key]
    # A holds the first chunk it is sent (the local variant kills it then).
    a = start("a", 0, *(["--test-faults", "stall=1"] if VARIANT == "local" else []))
    b = start("b", 1)
    store = os.path.join(lab.work, "client")
    os.makedirs(store)
    client = a.client_env(store, lab.work, UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS="0",
                              UPLOAD_DEFAULT_RETRY_JITTER_SECONDS="0", UPLOAD_DEFAULT_SERVER_READY_WAIT="1",
                              UPLOAD_NO_RETRY="True")
    client.pop("QVN_S3_SECRET_KEY", None)
    login = subprocess.Popen([QVN, "login", "--email", "lb@example.org", "--mode", "cli"], env=client,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lab.procs.append(login)
    out, _ = login.communicate(f"{sink.wait_code(1)}\n", timeout=90)
    if not check("login through the balancer", login.returncode == 0, out):
        lab.finish()
    local_variant(a, b) if VARIANT == "local" else s3_variant(a, b)
finally:
    lb.stop()
    if gateway:
        gateway.stop()
    sink.stop()
lab.finish()
