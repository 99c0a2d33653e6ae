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

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvnlab  # noqa: E402
from qvnlab import wait_for  # noqa: E402

QVN = os.environ["QVN_BIN"]
DOMAIN = "relay.test"
lab = qvnlab.Lab("clipboard_e2e", "qvn-clipboard-")
WORK = lab.work
COPIED = "The link has been copied to the clipboard."
procs = lab.procs
check = lab.check
finish = lab.finish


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

lab.make_certs(DOMAIN)
_, relay_port = lab.start_relay(DOMAIN, "clipboard-secret")

ENV = lab.relay_env(DOMAIN, relay_port, DISPLAY=DISPLAY)
LINK_RE = rf"https://\d+\.{re.escape(DOMAIN)}/[A-Za-z0-9]{{8}}(?:#[A-Za-z0-9+/=]{{44}})?"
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


def share(name, env, flags=()):
    out = f"{WORK}/{name}.out"
    e = dict(ENV)
    e.update(env)
    with open(out, "w") as f:
        # --cli: with a display, a build with the window would open it instead.
        p = subprocess.Popen([QVN, "--cli", "share", sample, *flags], stdout=f, stderr=subprocess.STDOUT, env=e,
                             cwd=WORK)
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
# runs, by either tool; when the share ends, its copy ends with it. A link that carries its key
# is copied whole, fragment included.
for name, path, flags in (("xclip", os.environ["PATH"], ()), ("xsel only", only_tools("xsel"), ()),
                          ("key in the link", os.environ["PATH"], ("--e2ee-link",))):
    p, link, out = share(name, {"PATH": path}, flags)
    if link:
        check(f"{name}: fragment", ("#" in link) == bool(flags), link)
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
