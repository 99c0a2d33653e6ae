#!/usr/bin/python3
"""The whole share road on one machine: qvn-relay with a local CA on 127.0.0.1, `qvn share`, and the
recipient (curl, and qvn's own download command) fetching through the public HTTPS link."""
import json
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvnlab  # noqa: E402
from qvnlab import wait_for  # noqa: E402

QVN = os.environ["QVN_BIN"]
DOMAIN = "relay.test"
lab = qvnlab.Lab("share_e2e", "qvn-share-e2e-")
WORK = lab.work
procs = lab.procs
check = lab.check
finish = lab.finish

lab.make_certs(DOMAIN)
_, relay_port = lab.start_relay(DOMAIN, "share-e2e-secret", log="relay.log")

ENV = lab.relay_env(DOMAIN, relay_port)
LINK_RE = rf"https://\d+\.{re.escape(DOMAIN)}/[A-Za-z0-9]{{8}}"


def start_share(name, args, env=None, preexec_fn=None):
    out = f"{WORK}/{name}.out"
    e = dict(ENV)
    e.update(env or {})
    with open(out, "w") as f:
        p = subprocess.Popen([QVN, "share"] + args, stdout=f, stderr=subprocess.STDOUT, env=e, cwd=WORK,
                             preexec_fn=preexec_fn)
    procs.append(p)
    m = wait_for(out, rf"^({LINK_RE})$", 60)
    if not check(name, m is not None, "no link: " + open(out).read()):
        return p, None, out
    return p, m.group(1), out


def curl(url, dest, *extra):
    return subprocess.run(["curl", "-sS", "--cacert", f"{WORK}/certs/ca.pem", "--connect-to",
                           f"::127.0.0.1:{relay_port}", "-o", dest, "-w", "%{http_code}", *extra, url],
                          capture_output=True, text=True, timeout=60)


def wait_exit(p, seconds=30):
    try:
        return p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def open_file_limits(pid):
    """The soft and hard "Max open files" of a running process."""
    with open(f"/proc/{pid}/limits") as f:
        line = next(l for l in f if l.startswith("Max open files"))
    return tuple(int(v) for v in line.split()[3:5])


def low_soft_limit():
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(256, hard), hard))


# 1. A file, one download allowed: the printed lines, the bytes, the result file, exit 0 after the download.
#    Started with a low soft limit on open files, which the share raises to the hard limit.
sample = f"{WORK}/sample.bin"
with open(sample, "wb") as f:
    f.write(os.urandom(3_000_001))
result_json = f"{WORK}/result.json"
p, link, out = start_share("file", [sample, "--max-downloads", "1", "--json", result_json], preexec_fn=low_soft_limit)
if link:
    soft, hard = open_file_limits(p.pid)
    check("open-file limit", soft == hard, f"soft {soft}, hard {hard}")
    if check("result file", wait_for(out, r"^Sharing information saved to ", 30) is not None, open(out).read()):
        mode = os.stat(result_json).st_mode & 0o777
        check("result file mode", mode == 0o600, oct(mode))
    got = curl(link, f"{WORK}/got.bin")
    check("file download", got.stdout == "200", got.stdout + got.stderr)
    check("file bytes", open(sample, "rb").read() == open(f"{WORK}/got.bin", "rb").read(), "content differs")
    check("file exit", wait_exit(p) == 0, "share did not end with 0 after the download limit")
    text = open(out).read()
    expected = ("Establishing tunnel connection...\n\n"
                "Please share the link below with the person you'd like to share the file with.\n"
                f"{link}\n\n")
    check("file lines", expected in text, text)
    check("file lines", "Please keep the application running so the recipient can download the file.\n"
          "Press Ctrl+C to terminate the program when done.\n\n" in text, text)
    check("file lines", "Authentication enabled" not in text and "Using tunnel" not in text, text)
    check("file lines", text.index("Establishing") < text.index(link) < text.index("Please keep"), text)
    data = json.load(open(result_json))
    check("result file", list(data) == ["file", "file_size", "upload_mode", "tunnel_type", "link", "e2ee", "user"],
          repr(data))
    check("result file", data["file"] == sample and data["file_size"] == 3_000_001 and data["link"] == link
          and data["upload_mode"] == "p2p" and data["tunnel_type"] == "default" and data["e2ee"] is False, repr(data))

# 2. Basic authentication: the user-name line; refused without credentials, served with them;
#    qvn's own download command fetches it through the link.
p, link, out = start_share("auth", [sample, "--auth-password", "s3cret", "--max-downloads", "1"])
if link:
    m = wait_for(out, r"^Press Ctrl\+C", 30)
    text = open(out).read()
    check("auth line", "Authentication enabled - Username: qvn\n\n" in text, text)
    check("auth secret", "s3cret" not in text, "password printed")
    refused = curl(link, f"{WORK}/refused.bin")
    check("auth refused", refused.stdout == "401", refused.stdout)
    dl = subprocess.run([QVN, link, "-o", f"{WORK}/dl.bin", "--auth-password", "s3cret"], capture_output=True,
                        text=True, env=ENV, cwd=WORK, timeout=120)
    check("qvn download", dl.returncode == 0, dl.stdout + dl.stderr)
    check("qvn download", f"Downloaded: {WORK}/dl.bin" in dl.stdout, dl.stdout)
    if os.path.exists(f"{WORK}/dl.bin"):
        check("qvn download bytes", open(sample, "rb").read() == open(f"{WORK}/dl.bin", "rb").read(), "differs")
    code = wait_exit(p)
    check("auth exit", code == 0, f"share did not end after the download ({code}): " + open(out).read())

# 3. A folder: the ZIP notice and a valid archive with the folder's files.
folder = f"{WORK}/folder"
os.makedirs(f"{folder}/sub")
for rel, size in [("a.txt", 10), ("sub/b.bin", 200_000)]:
    with open(f"{folder}/{rel}", "wb") as f:
        f.write(os.urandom(size))
p, link, out = start_share("folder", [folder + "/", "--max-downloads", "1"])
if link:
    check("folder notice", "📁 Sharing folder as ZIP - please keep folder contents unchanged during transfer\n\n"
          in open(out).read(), open(out).read())
    got = curl(link, f"{WORK}/folder.zip")
    check("folder download", got.stdout == "200", got.stdout + got.stderr)
    try:
        with zipfile.ZipFile(f"{WORK}/folder.zip") as z:
            check("folder zip", z.testzip() is None, "bad CRC")
            names = sorted(n for n in z.namelist() if not n.endswith("/"))
            check("folder zip", any(n.endswith("a.txt") for n in names) and any(n.endswith("sub/b.bin") for n in names),
                  repr(names))
    except zipfile.BadZipFile as error:
        check("folder zip", False, str(error))
    check("folder exit", wait_exit(p) == 0, "share did not end")

# 4. Ctrl+C while serving: the exit line after an empty line, status 0, and the tunnel is gone.
p, link, out = start_share("interrupt", [sample, "--e2ee"])
if link:
    check("e2ee line", "🔐 End-to-end encryption enabled\n\n" in open(out).read(), open(out).read())
    p.send_signal(signal.SIGINT)
    code = wait_exit(p, 30)
    text = open(out).read()
    check("interrupt", code == 0, f"status {code}: {text}")
    check("interrupt", text.endswith("\nExiting on user request (Ctrl+C)...\n"), repr(text[-200:]))
    gone = curl(link, f"{WORK}/gone.bin")
    check("interrupt tunnel stopped", gone.stdout != "200", gone.stdout)

# 5. The relay cannot be reached: the address tried, the cause, the README pointer and status 1.
dead = socket.socket()
dead.bind(("127.0.0.1", 0))
dead_port = dead.getsockname()[1]
dead.close()
e = dict(ENV)
e["QVN_RELAY_ADDRESS"] = f"127.0.0.1:{dead_port}"
r = subprocess.run([QVN, sample], capture_output=True, text=True, env=e, cwd=WORK, timeout=120)
check("relay down", r.returncode == 1, f"{r.returncode} {r.stdout} {r.stderr}")
check("relay down", f"Oops, something went wrong: Cannot reach the relay {DOMAIN} at 127.0.0.1:{dead_port} "
      "(QVN_RELAY_ADDRESS): " in r.stderr and '"Running your own relay"' in r.stderr, r.stderr)
check("relay down", "Oops" not in r.stdout, r.stdout)

finish()
