#!/usr/bin/python3
"""The link on the clipboard while the share runs: qvn-relay on 127.0.0.1, an Xvfb display, `qvn share`,
and xclip or xsel reading the selection back."""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

QVN = os.environ["QVN_BIN"]
ROOT = os.environ["QVN_SOURCE_ROOT"]
RELAY = os.path.join(os.environ["QVN_BINARY_DIR"], "qvn-relay")
DOMAIN = "relay.test"
WORK = tempfile.mkdtemp(prefix="qvn-clipboard-")
COPIED = "The link has been copied to the clipboard."
procs = []
failures = []


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")
    return cond


def wait_for(path, regex, seconds=60):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                m = re.search(regex, f.read(), re.M)
            if m:
                return m
        time.sleep(0.05)
    return None


def finish():
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait()
    shutil.rmtree(WORK, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failure(s):")
        for failure in failures:
            print(" -", failure)
        sys.exit(1)
    print("clipboard_e2e: ok")
    sys.exit(0)


for tool in ("Xvfb", "xclip", "xsel"):
    if not shutil.which(tool):
        print(f"clipboard_e2e: {tool} is not installed (scripts/install-deps.sh installs it)")
        sys.exit(1)

# The display: Xvfb picks a free number and writes it to the pipe.
read_end, write_end = os.pipe()
procs.append(subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
os.close(write_end)
number = b""
while not number.endswith(b"\n"):
    chunk = os.read(read_end, 16)
    if not chunk:
        break
    number += chunk
os.close(read_end)
if not check("display", number.strip().isdigit(), repr(number)):
    finish()
DISPLAY = ":" + number.decode().strip()

subprocess.run(["bash", os.path.join(ROOT, "tools/relay/make-certs.sh"), f"{WORK}/certs", DOMAIN],
               check=True, capture_output=True)
relay_out = open(f"{WORK}/relay.out", "w")
procs.append(subprocess.Popen(
    [RELAY, "--domain", DOMAIN, "--listen", "127.0.0.1:0", "--cert", f"{WORK}/certs/cert.pem",
     "--key", f"{WORK}/certs/key.pem", "--secret", "clipboard-secret"], stdout=relay_out,
    stderr=subprocess.DEVNULL))
m = wait_for(f"{WORK}/relay.out", r"^qvn-relay listening on [^ ]+:(\d+)", 30)
if not check("relay", m is not None, "relay did not start"):
    finish()

ENV = {k: v for k, v in os.environ.items() if k not in ("DISABLE_ADDONS", "TRANSFER_CHUNK_SIZE", "RAISE_EXCEPTION")}
ENV.update({
    "BUILTIN_TUNNEL": DOMAIN,
    "TUNNEL_TOKEN_SERVER_URL": f"https://{DOMAIN}",
    "QVN_RELAY_ADDRESS": f"127.0.0.1:{m.group(1)}",
    "SSL_CERT_FILE": f"{WORK}/certs/ca.pem",
    "QVN_STORAGE_LOCATION": WORK,
    "HOME": WORK,
    "DISPLAY": DISPLAY,
    "WAYLAND_DISPLAY": "",
})
LINK_RE = rf"https://\d+\.{re.escape(DOMAIN)}/[A-Za-z0-9]{{8}}"
sample = f"{WORK}/sample.txt"
with open(sample, "w") as f:
    f.write("on the clipboard\n")


def selection(tool):
    """The clipboard as the tool reads it on the test display (None when nothing serves it)."""
    command = {"xclip": ["xclip", "-selection", "clipboard", "-o"], "xsel": ["xsel", "--clipboard", "--output"]}[tool]
    r = subprocess.run(command, capture_output=True, text=True, env={"DISPLAY": DISPLAY, "PATH": os.environ["PATH"]},
                       timeout=10)
    return r.stdout if r.returncode == 0 and r.stdout else None


def only_tools(*names):
    """A PATH with just these tools on it."""
    directory = tempfile.mkdtemp(dir=WORK)
    for name in names:
        os.symlink(shutil.which(name), os.path.join(directory, name))
    return directory


def share(name, env):
    out = f"{WORK}/{name}.out"
    e = dict(ENV)
    e.update(env)
    with open(out, "w") as f:
        p = subprocess.Popen([QVN, "share", sample], stdout=f, stderr=subprocess.STDOUT, env=e, cwd=WORK)
    procs.append(p)
    # The copy happens between the link and the closing advice, so that line ends the wait.
    m = wait_for(out, rf"^({LINK_RE})$[\s\S]*^Press Ctrl\+C", 60)
    check(name, m is not None, "no link: " + open(out).read())
    return p, (m.group(1) if m else None), out


def stop(p):
    p.send_signal(signal.SIGINT)
    try:
        return p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        return None


# A tool on the path and a display: the line, and the link readable on the clipboard while the share
# runs, by either tool; when the share ends, its copy ends with it.
for name, path in (("xclip", os.environ["PATH"]), ("xsel only", only_tools("xsel"))):
    p, link, out = share(name, {"PATH": path})
    if link:
        check(name, COPIED in open(out).read(), open(out).read())
        for reader in ("xclip", "xsel"):
            got = selection(reader)
            check(f"{name}: read by {reader}", got == link, f"{got!r} != {link!r}")
        check(f"{name}: exit", stop(p) == 0, open(out).read())
        check(f"{name}: copy ends with the share", selection("xclip") != link, selection("xclip"))

# Nothing can be copied: no line.
for name, env in (("no tool", {"PATH": only_tools()}),
                  ("no such display", {"DISPLAY": DISPLAY + "9"})):
    p, link, out = share(name, env)
    if link:
        check(name, COPIED not in open(out).read(), open(out).read())
        check(f"{name}: exit", stop(p) == 0, open(out).read())

finish()
