"""Uploads to an S3-compatible store end to end: a one-node Ceph cluster's RADOS Gateway, the real
qvn-service with --storage s3://, and the real qvn pushing its chunks straight to the store's
pre-signed part URLs. A file, a folder, --e2ee, --pause/--resume; downloads byte-identical with qvn,
curl and Chromium, streamed by the service and redirected to pre-signed GETs; expired items leave
the store."""
import json
import os
import random
import re
import subprocess
import sys
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import qvnlab  # noqa: E402
import radosgw  # noqa: E402
import servicelab  # noqa: E402

QVN = os.environ["QVN_BIN"]
ROOT = os.environ["QVN_SOURCE_ROOT"]
BUCKET = "qvn-items"
MIB = 1 << 20
LINK_RE = r"(http://127\.0\.0\.1:\d+/(0\.[0-9a-f]{24}))\?until=\S+"

why = radosgw.available()
if why:
    print(f"SKIP: {why}")
    sys.exit(0)

lab = qvnlab.Lab("s3_e2e", "qvn-s3-e2e-", dump=("service.log", "rgw/log/radosgw.out", "last.out"))
check = lab.check
sink = servicelab.MailSink().start()
gateway = radosgw.RadosGateway(os.path.join(lab.work, "rgw"))
services = []


def content(size, seed):
    return random.Random(seed).randbytes(size)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


S3_TOOL = os.path.join(os.environ["QVN_BINARY_DIR"], "tests", "service", "service-s3-tool")


def store_request(method, key):
    """The store's answer to a signed request of ours (through the service's S3 client): 200 or 404."""
    command = ["create-bucket", BUCKET] if method == "PUT" else ["head", BUCKET, key]
    return subprocess.run([S3_TOOL, settings, *command], capture_output=True, text=True, timeout=60).stdout.strip()


def start_service(*extra):
    for svc in services:
        svc.proc.terminate()
        svc.proc.wait()
    svc = servicelab.Service(lab, sink, extra=["--storage", f"s3://{BUCKET}/items", "--s3-endpoint", gateway.endpoint,
                                               "--s3-access-key", gateway.access_key, *extra])
    services.append(svc)
    return svc


def run(args, env, timeout=240):
    p = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    with open(os.path.join(lab.work, "last.out"), "w") as f:
        f.write(f"$ {args}\n{p.stdout}\n{p.stderr}")
    return p.returncode, p.stdout + p.stderr


def uid_of(svc, item_id):
    m = re.search(r"event=upload_announced uid=(\S+) item=" + re.escape(item_id), qvnlab.read(svc.log))
    return m.group(1) if m else None


def share(env, path, *options):
    code, out = run([QVN, "share", path, "--upload", "6 hours", *options], env)
    m = re.search(LINK_RE, out)
    return code, out, (m.group(1) if m else None), (m.group(2) if m else None)


def downloads(svc, env, item_id, expected, name, key=None, label=""):
    """The item fetched with qvn and curl (following a redirect) must equal expected."""
    item = f"{svc.url}/{item_id}"
    out = os.path.join(lab.work, f"dl-{item_id}-{len(services)}")
    os.makedirs(out, exist_ok=True)
    code, text = run([QVN, item + (f"#{key}" if key else ""), "-o", os.path.join(out, name)], env)
    saved = os.path.join(out, name)
    check(f"qvn download {label}", code == 0 and os.path.exists(saved) and read_bytes(saved) == expected,
          f"{code} {text[-1500:]}")
    if key is None:
        got = subprocess.run(["curl", "-sSL", f"{item}/download"], capture_output=True, timeout=120).stdout
        check(f"curl download {label}", got == expected, f"{len(got)} bytes")


try:
    gateway.start()
    settings = os.path.join(lab.work, "s3.json")
    with open(os.open(settings, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
        json.dump(gateway.settings(), f)
    made = store_request("PUT", "")
    check("bucket", made == "200", f"PUT bucket -> {made}")
    os.environ["QVN_S3_SECRET_KEY"] = gateway.secret_key  # inherited by qvn-service only (removed below)
    svc = start_service()

    store = os.path.join(lab.work, "store")
    os.makedirs(store)
    env = svc.client_env(store, lab.work)
    env.pop("QVN_S3_SECRET_KEY", None)
    env["UPLOAD_NO_RETRY"] = "True"  # a failed push must fail here, not fall back to a pull through a relay
    servicelab.console_login(lab, env, sink, "s3@example.org")

    # A file of three 5 MiB parts: the chunks go to the store, none through the service.
    data = content(12 * MIB + 321, 1)
    path = write(os.path.join(lab.work, "file.bin"), data)
    code, out, link, item_id = share(env, path)
    if not check("file upload", code == 0 and link, out[-2000:]):
        lab.finish()
    log = qvnlab.read(svc.log)
    check("chunks to the store", "path=/upload/chunk" not in log, "a chunk went through the service")
    check("chunks to the store", f"{gateway.endpoint}/{BUCKET}/items/" not in log, "a part URL reached the log")
    check("secret never logged", gateway.secret_key not in log and gateway.secret_key not in out, "secret printed")
    check("secret never logged", f"secret_key_length={len(gateway.secret_key)}" in log, "no length logged")
    uid = uid_of(svc, item_id)
    check("object in the store", store_request("HEAD", f"items/{uid}") == "200", f"uid {uid}")
    downloads(svc, env, item_id, data, "file.bin", label="file")
    file_item = item_id
    run_browser = subprocess.run(["node", os.path.join(ROOT, "tests", "browser", "item_plain_download.mjs"),
                                  f"{svc.url}/{item_id}", path, "file.bin"], capture_output=True, text=True,
                                 timeout=180)
    check("chromium plain download", run_browser.returncode == 0, run_browser.stdout + run_browser.stderr[-1500:])

    # A folder: the streamed ZIP.
    folder = os.path.join(lab.work, "folder")
    os.makedirs(os.path.join(folder, "sub"))
    files = {"a.txt": b"alpha\n" * 1000, "sub/b.bin": content(6 * MIB, 2), "sub/c.bin": content(1234, 3)}
    for name, body in files.items():
        write(os.path.join(folder, name), body)
    code, out, link, item_id = share(env, folder)
    check("folder upload", code == 0 and link, out[-2000:])
    if link:
        zpath = os.path.join(lab.work, "folder.zip")
        code, text = run([QVN, f"{svc.url}/{item_id}", "-o", zpath], env)
        ok = code == 0 and os.path.exists(zpath) and zipfile.is_zipfile(zpath)
        if ok:
            with zipfile.ZipFile(zpath) as z:
                got = {n.split("/", 1)[1]: z.read(n) for n in z.namelist() if not n.endswith("/")}
            ok = got == files
        check("folder download", ok, f"{code} {text[-1500:]}")
        zipped = read_bytes(zpath) if os.path.exists(zpath) else b""
        got = subprocess.run(["curl", "-sSL", f"{svc.url}/{item_id}/download"], capture_output=True).stdout
        check("folder with curl", got == zipped and len(got) > 0, f"{len(got)} bytes")

    # End-to-end encrypted: the store holds ciphertext; qvn and Chromium decrypt with the key.
    secret_data = content(7 * MIB + 5, 4)
    spath = write(os.path.join(lab.work, "secret.bin"), secret_data)
    code, out, link, item_id = share(env, spath, "--e2ee")
    key = re.search(r"Encryption Key: (\S+)", out)
    check("e2ee upload", code == 0 and link and key, out[-2000:])
    if link and key:
        key = key.group(1)
        raw = subprocess.run(["curl", "-sSL", f"{svc.url}/{item_id}/download"], capture_output=True).stdout
        check("e2ee stored encrypted", len(raw) >= len(secret_data) and secret_data[:4096] not in raw,
              f"{len(raw)} bytes")
        downloads(svc, env, item_id, secret_data, "secret.bin", key=key, label="e2ee")
        page = subprocess.run(["node", os.path.join(ROOT, "tests", "browser", "item_page_test.mjs"),
                               f"{svc.url}/{item_id}", key, spath, "secret.bin"], capture_output=True, text=True,
                              timeout=240)
        check("chromium e2ee", page.returncode == 0, page.stdout + page.stderr[-1500:])

    # Pause at 50 %, then resume: only the missing parts are sent.
    paused_data = content(40 * MIB, 5)
    ppath = write(os.path.join(lab.work, "paused.bin"), paused_data)
    # Two chunks in flight at most, so that the pause leaves chunks of the eight to send.
    narrow = dict(env, UPLOAD_DEFAULT_MAX_CURRENT_UPLOAD_CHUNKS="2", UPLOAD_MIN_CONCURRENCY="1")
    code, out = run([QVN, "share", ppath, "--upload", "6 hours", "--pause", "50"], narrow)
    check("pause", code == 0 and "Upload paused at" in out and "Use --resume to continue upload" in out, out[-2000:])
    done = re.search(r"Upload paused at [\d.]+% \((\d+)/(\d+) chunks completed\)", out)
    code, out, link, item_id = share(env, ppath, "--resume")
    resumed = re.search(r"Resuming upload: (\d+)/(\d+) chunks already completed", out)
    check("resume", code == 0 and link and resumed and done and int(done.group(1)) <= int(resumed.group(1)) < int(resumed.group(2)), out[-2000:])  # in-flight chunks finish
    if link and resumed:
        sent = re.findall(r"Progress: (\d+)/(\d+) chunks", out)
        check("resume sends only the rest", len(sent) == int(resumed.group(2)) - int(resumed.group(1)), f"{sent}")
        downloads(svc, env, item_id, paused_data, "paused.bin", label="resumed")

    # Restarted with redirects to pre-signed GETs; and with short hours, so that an item expires.
    svc = start_service("--s3-downloads", "redirect", "--test-hour-seconds", "1", "--sweep-interval", "1")
    env["FILESHARE_TEST"] = svc.url
    head = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                           f"{svc.url}/{file_item}/download"], capture_output=True, text=True).stdout
    check("redirect", head.startswith(f"302 {gateway.endpoint}/{BUCKET}/items/") and "X-Amz-Signature=" in head, head)
    downloads(svc, env, file_item, data, "file.bin", label="redirected")
    run_browser = subprocess.run(["node", os.path.join(ROOT, "tests", "browser", "item_plain_download.mjs"),
                                  f"{svc.url}/{file_item}", path, "file.bin"], capture_output=True, text=True,
                                 timeout=180)
    check("chromium redirected download", run_browser.returncode == 0,
          run_browser.stdout + run_browser.stderr[-1500:])

    short = content(100000, 6)
    code, out = run([QVN, "share", write(os.path.join(lab.work, "short.bin"), short), "--upload", "3 hours"], env)
    m = re.search(LINK_RE, out)
    check("short upload", code == 0 and m, out[-2000:])
    if m:
        uid = uid_of(svc, m.group(2))
        check("short in the store", store_request("HEAD", f"items/{uid}") == "200", uid)
        deadline = time.monotonic() + 60
        while store_request("HEAD", f"items/{uid}") != "404" and time.monotonic() < deadline:
            time.sleep(0.2)
        check("expired item leaves the store", store_request("HEAD", f"items/{uid}") == "404", uid)
        status = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", f"{svc.url}/{m.group(2)}"],
                                capture_output=True, text=True).stdout
        check("expired link", status in ("404", "410"), status)
finally:
    gateway.stop()
    sink.stop()
lab.finish()
