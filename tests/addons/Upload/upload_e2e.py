"""Uploads end to end on loopback: the real `qvn share PATH --upload` against the real qvn-service,
logged in through the real device login. A file (also fetched by aria2c over four connections) and a
folder, the multipart and raw PUT forms, an encrypted upload whose printed key decrypts with
`qvn LINK#KEY`, a pause and a resume that sends only the missing chunks, refused resumes, a chunk
endpoint failing twice, a permanent failure falling back to the pull upload (and an encrypted one
that does not), a stalled chunk connection, and pull mode. The encrypted item's page in Chromium is
the service's client case (tests/service/upload_test.py)."""
import hashlib
import json
import os
import re
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import qvnlab  # noqa: E402
import servicelab  # noqa: E402

QVN = os.environ["QVN_BIN"]
MIB = 1 << 20
LINK_RE = r"^(http://127\.0\.0\.1:\d+/0\.[0-9a-f]+\?until=\d{4}_\d{2}_\d{2}-\d{2}_\d{2})$"

lab = qvnlab.Lab("upload_e2e", "qvn-upload-", dump=())
check = lab.check
sink = servicelab.MailSink().start()


def setup(name, *extra, chunk="1M"):
    """A service with its own account store, and a qvn logged in to it."""
    service = servicelab.Service(lab, sink, name=name, extra=("--chunk-size", chunk, "--pull-hosts", "127.0.0.1", *extra))
    store = os.path.join(lab.work, name + "-store")
    os.makedirs(store)
    env = service.client_env(store, lab.work, UPLOAD_DEFAULT_INITIAL_RETRY_DELAY_SECONDS="0",
                             UPLOAD_DEFAULT_RETRY_JITTER_SECONDS="0", UPLOAD_DEFAULT_SERVER_READY_WAIT="1")
    servicelab.console_login(lab, env, sink, f"{name}@example.org", name + " login")
    # A fixed public address for pull uploads: the service fetches the local server directly.
    with open(os.path.join(store, "tunnels.json"), "w") as f:
        json.dump({"tunnels": {"direct": {"name": "Direct", "url": "http://127.0.0.1:{port}", "enabled": True}},
                   "settings": {"preferred_tunnel": "direct"}}, f)
    return service, env


def write(path, size, seed):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = hashlib.sha256(seed.encode()).digest() * (size // 32 + 1)
    with open(path, "wb") as f:
        f.write(data[:size])
    return data[:size]


def upload(env, name, args, timeout=240, **extra):
    """Runs `qvn share ... --upload`; returns (status, output, link or None)."""
    out = os.path.join(lab.work, name + ".out")
    run_env = dict(env, **extra)
    with open(out, "w") as f:
        p = subprocess.Popen([QVN, "--cli", "share", *args], env=run_env, stdout=f, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL)
    try:
        p.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        check(name, False, "did not end: " + qvnlab.read(out)[-3000:])
    text = qvnlab.read(out)
    m = re.search(LINK_RE, text, re.M)
    return p.returncode, text, m.group(1) if m else None


def download(env, link, dest):
    p = subprocess.run([QVN, "--cli", link, "-o", dest], env=env, capture_output=True, text=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout + p.stderr


def stored_chunks(service, since=0):
    """(uid, index) of every chunk the service stored after byte `since` of its log."""
    return re.findall(r"event=chunk_stored uid=(\S+) index=(\d+)", qvnlab.read(service.log)[since:])


try:
    svc, env = setup("main")

    # 1. A file in multipart chunks: the link, the storage line, the settings page, a byte-identical download.
    content = write(os.path.join(lab.work, "files", "report.bin"), 5 * MIB + 77, "file")
    code, text, link = upload(env, "file", [os.path.join(lab.work, "files", "report.bin"), "--upload", "6 hours"])
    check("file upload", code == 0 and link, text)
    check("file lines", "Please share the link below with the person you'd like to share the file with." in text
          and "Your file will be stored on our servers until " in text, text)
    if link:
        check("file settings line", link.split("?")[0] + "/settings" in text, text)
        check("file chunks", "Progress: 6/6 chunks." in text, text)
        rc, out = download(env, link, os.path.join(lab.work, "file.got"))
        check("file download", rc == 0 and open(os.path.join(lab.work, "file.got"), "rb").read() == content, out)
        # aria2c with four connections, each fetching its own ranges of the stored item.
        aria = subprocess.run(["aria2c", "-q", "-x4", "-s4", "-k1M", "--min-split-size=1M", "--allow-overwrite=true",
                               "--file-allocation=none", "--summary-interval=0", "-d", lab.work, "-o", "file.aria",
                               link.split("?")[0] + "/download"], capture_output=True, text=True, timeout=120)
        check("file aria2c -x4", aria.returncode == 0
              and open(os.path.join(lab.work, "file.aria"), "rb").read() == content, aria.stdout + aria.stderr)

    # 2. A folder goes as the streamed ZIP; the download holds the same files.
    folder = os.path.join(lab.work, "album")
    parts = {f"album/{n}.dat": write(os.path.join(folder, f"{n}.dat"), 700_000 + n, f"f{n}") for n in range(4)}
    code, text, link = upload(env, "folder", [folder, "--upload", "6 hours"])
    check("folder upload", code == 0 and link, text)
    if link:
        dest = os.path.join(lab.work, "album.zip")
        rc, out = download(env, link, dest)
        ok = rc == 0 and zipfile.is_zipfile(dest)
        if check("folder download", ok, out):
            with zipfile.ZipFile(dest) as z:
                got = {n: z.read(n) for n in z.namelist() if not n.endswith("/")}
            check("folder contents", got == parts, f"{sorted(got)} vs {sorted(parts)}")

    # 3. Encrypted: the service stores ciphertext, the printed key decrypts with `qvn LINK#KEY`.
    secret = write(os.path.join(lab.work, "files", "secret.bin"), 3 * MIB + 5, "secret")
    code, text, link = upload(env, "e2ee", [os.path.join(lab.work, "files", "secret.bin"), "--upload", "6 hours",
                                            "--e2ee"])
    key = re.search(r"^Encryption Key: ([A-Za-z0-9+/=]{44})$", text, re.M)
    check("e2ee upload", code == 0 and link and key and "IMPORTANT: ENCRYPTION KEY" in text, text)
    if link and key:
        rc, out = download(env, link + "#" + key.group(1), os.path.join(lab.work, "secret.got"))
        check("e2ee download", rc == 0 and open(os.path.join(lab.work, "secret.got"), "rb").read() == secret, out)
        check("e2ee key kept off the service", key.group(1) not in qvnlab.read(svc.log), "key in the service log")

    # 4. --pause 50 stops at half; --resume sends only the chunks the service has not got.
    big = os.path.join(lab.work, "files", "big.bin")
    big_content = write(big, 10 * MIB, "big")
    mark = len(qvnlab.read(svc.log))
    code, text, link = upload(env, "pause", [big, "--upload", "6 hours", "--pause", "50"], UPLOAD_CONCURRENCY="1")
    check("pause", code == 0 and "Upload paused at 50.0% (5/10 chunks completed)" in text
          and "Use --resume to continue upload" in text and link is None, text)
    first = stored_chunks(svc, mark)
    check("pause chunks", 5 <= len(first) < 10, repr(first))
    code, text, _ = upload(env, "resume-other-retention", [big, "--upload", "12 hours", "--resume"])
    check("resume retention mismatch", code == 1 and "Cannot resume: retention period mismatch." in text
          and 'Original upload used "6 hours" but "12 hours" was requested.' in text, text)
    code, text, _ = upload(env, "resume-e2ee", [big, "--upload", "6 hours", "--resume", "--e2ee"])
    check("resume e2ee mismatch", code == 1 and "Cannot resume upload for big.bin: original upload was not encrypted."
          in text, text)
    mark2 = len(qvnlab.read(svc.log))
    code, text, link = upload(env, "resume", [big, "--upload", "6 hours", "--resume"])
    check("resume", code == 0 and link and f"Resuming upload: {len(first)}/10 chunks already completed" in text, text)
    second = stored_chunks(svc, mark2)
    check("resume sends only the missing chunks", sorted(int(i) for _, i in first + second) == list(range(1, 11)),
          f"{first} then {second}")
    if link:
        rc, out = download(env, link, os.path.join(lab.work, "big.got"))
        check("resume download", rc == 0 and open(os.path.join(lab.work, "big.got"), "rb").read() == big_content, out)

    # 5. Pull mode: the service downloads the local server's item and ends the upload itself.
    code, text, link = upload(env, "pull", [os.path.join(lab.work, "files", "report.bin"), "--upload", "6 hours"],
                              UPLOAD_METHOD="pull")
    check("pull", code == 0 and link and "UPLOAD_METHOD environment variable detected, using pull method to upload."
          in text and "Uploading to server" in text and "Server verification completed successfully!" in text, text)
    if link:
        rc, out = download(env, link, os.path.join(lab.work, "pull.got"))
        check("pull download", rc == 0 and open(os.path.join(lab.work, "pull.got"), "rb").read() == content, out)

    # 6. Raw PUT chunks, the first two of chunk 2 refused: retried, then the same bytes arrive.
    put_svc, put_env = setup("put", "--chunk-method", "put", "--test-faults", "chunk-fail=2,chunk-fail-index=2")
    code, text, link = upload(put_env, "put", [os.path.join(lab.work, "files", "report.bin"), "--upload", "6 hours"])
    check("put upload", code == 0 and link, text)
    check("put retries", text.count("Retrying chunk #2 (attempt ") == 2 and "FAILED PERMANENTLY" not in text, text)
    check("put form", "form=put" in qvnlab.read(put_svc.log) or "form=0" in qvnlab.read(put_svc.log)
          or "form=false" in qvnlab.read(put_svc.log), "no raw PUT chunk stored")
    if link:
        rc, out = download(put_env, link, os.path.join(lab.work, "put.got"))
        check("put download", rc == 0 and open(os.path.join(lab.work, "put.got"), "rb").read() == content, out)

    # 7. Every chunk refused: the push gives up, "Retrying..." and the pull upload delivers it; an
    #    encrypted upload is never continued unencrypted.
    fail_svc, fail_env = setup("fail", "--test-faults", "chunk-fail=100000")
    code, text, link = upload(fail_env, "fallback", [os.path.join(lab.work, "files", "report.bin"), "--upload",
                                                     "6 hours"])
    check("fallback", code == 0 and link and "FAILED PERMANENTLY after 5 attempts" in text and "Retrying..." in text
          and "Server verification completed successfully!" in text, text)
    if link:
        rc, out = download(fail_env, link, os.path.join(lab.work, "fallback.got"))
        check("fallback download", rc == 0 and open(os.path.join(lab.work, "fallback.got"), "rb").read() == content, out)
    mark = len(qvnlab.read(fail_svc.log))
    code, text, link = upload(fail_env, "fallback-e2ee", [os.path.join(lab.work, "files", "secret.bin"), "--upload",
                                                          "6 hours", "--e2ee"])
    check("no plain fallback", code == 1 and link is None and "Retrying..." in text
          and "End-to-end encryption is only available for direct upload mode" in text, text)
    later = qvnlab.read(fail_svc.log)[mark:]
    check("no plain fallback", "mode=pull" not in later and "event=pull_started" not in later
          and "event=upload_ended" not in later, "the encrypted upload went on: " + later[-2000:])

    # 8. A chunk connection the service stops reading is given up after the stall time-out (3 s here,
    #    the service would hold it 120 s) and the chunk goes through on a fresh connection.
    stall_svc, stall_env = setup("stall", "--test-faults", "stall=1,stall-seconds=120", chunk="32M")
    write(os.path.join(lab.work, "files", "stall.bin"), 64 * MIB, "stall")
    started = time.monotonic()
    code, text, link = upload(stall_env, "stall", [os.path.join(lab.work, "files", "stall.bin"), "--upload",
                                                   "6 hours"], UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS="3",
                              UPLOAD_DEFAULT_STALL_SPEED_THRESHOLD_MBPS="1000")
    elapsed = time.monotonic() - started
    check("stall", code == 0 and link, text)
    check("stall", "event=chunk_stall" in qvnlab.read(stall_svc.log), "no chunk was stalled")
    check("stall given up early", elapsed < 100, f"{elapsed:.1f}s: the stalled connection was held")
finally:
    sink.stop()
lab.finish()
