#!/usr/bin/python3
"""The desktop window driven as a person would, on a private Xvfb display: choose a file through the
chooser, press Start, read the link from the console area, download it through the local relay, press
Stop, start again; the encryption item and the resume offer. Screenshots go to
build/test-artifacts/gui/."""
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import qvnlab  # noqa: E402
from qvnlab import wait_for  # noqa: E402
from xwd2png import screen_png  # noqa: E402

QVN = os.environ["QVN_BIN"]
PROBE = sys.argv[1]
ARTIFACTS = os.path.join(os.environ.get("QVN_BINARY_DIR", "."), "test-artifacts", "gui")
DOMAIN = "relay.test"
lab = qvnlab.Lab("window_e2e", "qvn-window-e2e-", dump=("console.txt", "qvn.out", "relay.log"))
WORK = lab.work
check = lab.check
os.makedirs(ARTIFACTS, exist_ok=True)

lab.make_certs(DOMAIN)
_, relay_port = lab.start_relay(DOMAIN, "window-e2e-secret", log="relay.log")
LINK_RE = rf"^(https://\d+\.{re.escape(DOMAIN)}/[A-Za-z0-9]{{8}})$"

# A display of our own: Xvfb picks a free number and tells it through a pipe; no TCP listener.
read_end, write_end = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen", "0", "1280x900x24"],
                        pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
lab.procs.append(xvfb)
os.close(write_end)
with os.fdopen(read_end) as pipe:
    number = pipe.readline().strip()
if not check("xvfb", number.isdigit(), "Xvfb gave no display number"):
    lab.finish()
DISPLAY = f":{number}"
XENV = dict(os.environ, DISPLAY=DISPLAY)


def xdotool(*args, timeout=20):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, env=XENV, timeout=timeout)


def window(name, seconds=30):
    """The id of the top-level window of that exact name once it is mapped; None when time is up."""
    deadline = time.monotonic() + seconds
    while True:
        found = xdotool("search", "--onlyvisible", "--name", f"^{re.escape(name)}$").stdout.split()
        if found:
            return found[-1]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.1)


def gone(name, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not xdotool("search", "--onlyvisible", "--name", f"^{re.escape(name)}$").stdout.split():
            return True
        time.sleep(0.1)
    return False


def keys(win, *names):
    xdotool("windowfocus", "--sync", win)
    for name in names:
        xdotool("key", "--clearmodifiers", name)


def screenshot(name):
    """The whole screen as <name>.png, once the drawing has settled (two equal dumps)."""
    previous = None
    for _ in range(20):
        dump = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, env=XENV, timeout=20).stdout
        if dump == previous:
            break
        previous = dump
        time.sleep(0.2)
    with open(os.path.join(ARTIFACTS, name + ".png"), "wb") as f:
        f.write(screen_png(XENV))


def curl(url, dest):
    return subprocess.run(["curl", "-sS", "--cacert", f"{WORK}/certs/ca.pem", "--connect-to",
                           f"::127.0.0.1:{relay_port}", "-o", dest, "-w", "%{http_code}", url],
                          capture_output=True, text=True, timeout=60)


CONSOLE = f"{WORK}/console.txt"
sample = f"{WORK}/sample.bin"
with open(sample, "wb") as f:
    f.write(os.urandom(1_500_003))
# The argument file beside the executable the window works from.
os.makedirs(f"{WORK}/bin")
with open(f"{WORK}/bin/qvn_arguments.txt", "w") as f:
    f.write("# options the form does not show\n--max-downloads 5\nlogin --email someone@example.org\n")

env = lab.relay_env(DOMAIN, relay_port, DISPLAY=DISPLAY, QVN_GUI_CONSOLE_FILE=CONSOLE, EXE_PATH=f"{WORK}/bin/qvn")
with open(f"{WORK}/qvn.out", "w") as out:
    qvn = subprocess.Popen([QVN], stdout=out, stderr=subprocess.STDOUT, env=env, cwd=WORK)
lab.procs.append(qvn)

main = window("Quorvane")
if not check("window", main is not None, "the window did not open"):
    lab.finish()
screenshot("window")


def choose(path):
    keys(main, "alt+b")
    chooser = window("Choose a file or folder")
    if not check("chooser", chooser is not None, "the chooser did not open"):
        return False
    screenshot("chooser")
    xdotool("windowfocus", "--sync", chooser)
    xdotool("type", "--delay", "10", path)
    xdotool("key", "--clearmodifiers", "alt+f")
    return check("chooser closes", gone("Choose a file or folder"), "the chooser stayed open")


def cleared(seconds=30):
    """Start empties the console area (and its mirror) before the run prints."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if "Done." not in qvnlab.read(CONSOLE):
            return True
        time.sleep(0.05)
    return False


def start():
    keys(main, "alt+s")
    return not os.path.exists(CONSOLE) or cleared()


def run_share(name):
    """Start, the link from the console area, the download; the link or None."""
    check(f"{name} console cleared", start(), qvnlab.read(CONSOLE))
    m = wait_for(CONSOLE, LINK_RE, 60, proc=qvn)
    if not check(f"{name} link", m is not None, qvnlab.read(CONSOLE) if os.path.exists(CONSOLE) else "no console"):
        return None
    link = m.group(1)
    got = curl(link, f"{WORK}/{name}.bin")
    check(f"{name} download", got.stdout == "200", got.stdout + got.stderr)
    check(f"{name} bytes", open(sample, "rb").read() == open(f"{WORK}/{name}.bin", "rb").read(), "content differs")
    return link


def stop(name):
    keys(main, "alt+t")
    check(f"{name} stopped", wait_for(CONSOLE, r"^Done\.$", 30, proc=qvn) is not None, qvnlab.read(CONSOLE))
    check(f"{name} window stays", qvn.poll() is None, "the program ended with the run")


if choose(sample):
    first = run_share("first")
    if first:
        text = qvnlab.read(CONSOLE)
        check("argument file", f"Loading advanced arguments from: {WORK}/bin/qvn_arguments.txt" in text, text)
        check("desktop lines", "If a firewall notification appears, please allow the application to connect." in text
              and "Press Ctrl+C" not in text, text)
        screenshot("window-sharing")
        stop("first")
        second = run_share("second")
        check("second link", second is not None and second != first, f"{first} then {second}")
        stop("second")

# The encryption item: its notice, the stored preference, and the next run encrypted.
keys(main, "F10", "Right", "Down")
screenshot("menu-preferences")
keys(main, "Return")
notice = window("End-to-End Encryption")
if check("e2ee notice", notice is not None, "no notice after switching encryption on"):
    screenshot("e2ee-dialog")
    keys(notice, "Return")
    gone("End-to-End Encryption")
prefs = f"{WORK}/gui_preferences.json"


def stored_e2ee():
    try:
        with open(prefs) as f:
            return json.load(f).get("e2eeEnabled")
    except (OSError, ValueError):
        return None


check("e2ee stored", stored_e2ee() is True, qvnlab.read(prefs) if os.path.exists(prefs) else "no preferences file")
check("encrypted console cleared", start(), qvnlab.read(CONSOLE))
check("encrypted run", wait_for(CONSOLE, r"^🔐 End-to-end encryption enabled$", 60, proc=qvn) is not None,
      qvnlab.read(CONSOLE))
wait_for(CONSOLE, LINK_RE, 60, proc=qvn)
stop("encrypted")

# Switching it off stores the state without a notice: the notice is modal and comes before the save,
# so a stored "false" with no notice window open means none was shown.
keys(main, "F10", "Right", "Down", "Return")
deadline = time.monotonic() + 30
while time.monotonic() < deadline and stored_e2ee() is not False:
    time.sleep(0.05)
check("e2ee off stored", stored_e2ee() is False, qvnlab.read(prefs))
check("e2ee off silent", window("End-to-End Encryption", seconds=0) is None, "a notice for switching off")

# The account menu: activation reports a login error, whether the build lacks the account addon or
# (as here, loopback only) no service answers the login it starts.
keys(main, "F10", "Down")
screenshot("menu-account")
keys(main, "Down", "Return")
login = window("Login Error")
if check("activation", login is not None, "no answer from the activation item"):
    screenshot("activation-unavailable")
    keys(login, "Return")
    gone("Login Error")

# Upload mode goes through the form to the share flow and the Upload addon, which needs an account
# (none is logged in here).
keys(main, "alt+u")
check("upload console cleared", start(), qvnlab.read(CONSOLE))
check("upload run", wait_for(CONSOLE, r"User email address has been lost", 30, proc=qvn) is not None,
      qvnlab.read(CONSOLE))
wait_for(CONSOLE, r"^Finished with status 1\.$", 30, proc=qvn)
screenshot("window-upload-mode")
check("window alive", qvn.poll() is None, qvnlab.read(f"{WORK}/qvn.out"))


def probe(*args):
    with open(f"{WORK}/probe.out", "w") as f:
        p = subprocess.Popen([PROBE, *args], stdout=f, stderr=subprocess.STDOUT, env=env, cwd=WORK)
    lab.procs.append(p)
    return p


# The resume offer for an interrupted upload of the file (a state file as the upload leaves it).
os.utime(sample, (1_700_000_000, 1_700_000_000))
key = subprocess.run(["sha256sum"], input=os.path.abspath(sample).encode(), capture_output=True).stdout[:16].decode()
os.makedirs(f"{WORK}/resume", exist_ok=True)
with open(f"{WORK}/resume/{key}.json", "w") as f:
    json.dump({"uid": "abcd1234", "t": "1 week", "filePath": sample, "size": 1_500_003, "mtime": 1_700_000_000.0,
               "chunkSize": 1048576, "totalChunks": 2, "commitEndpoint": None, "uploadEndpoints": [],
               "uploadMethod": "PUT", "serverContext": None, "results": {"1": {"ok": True}},
               "created": time.time()}, f, indent=2)
p = probe("resume", sample, "6 hours")
p.wait(timeout=30)
check("no offer for another retention", qvnlab.read(f"{WORK}/probe.out") == "offer: none\n", qvnlab.read(f"{WORK}/probe.out"))
p = probe("resume", sample, "1 week")
offer = window("Resume Upload")
if check("resume offer", offer is not None, qvnlab.read(f"{WORK}/probe.out")):
    screenshot("resume-dialog")
    keys(offer, "alt+r")
    p.wait(timeout=30)
    check("resume chosen", qvnlab.read(f"{WORK}/probe.out") == "offer: 1 of 2\nresume: yes\n",
          qvnlab.read(f"{WORK}/probe.out"))

# The device login through the browser, with a login that answers when the test says so.
gate = f"{WORK}/login-gate"
p = probe("activate", gate)
waiting = window("Complete Activation in Browser")
if check("activation dialog", waiting is not None, qvnlab.read(f"{WORK}/probe.out")):
    screenshot("activation-dialog")
    with open(gate, "w") as f:
        f.write("yes\n")
    success = window("Success")
    if check("activation success", success is not None, qvnlab.read(f"{WORK}/probe.out")):
        check("activation dialog closed", gone("Complete Activation in Browser"), "still open")
        screenshot("activation-success")
        keys(success, "Return")
        check("account title", wait_for(f"{WORK}/probe.out", r"^title: .*Account \(ada@example\.org\)$", 30, proc=p)
              is not None, qvnlab.read(f"{WORK}/probe.out"))
    p.wait(timeout=30)
p = probe("activate", gate + "-cancelled")
waiting = window("Complete Activation in Browser")
if check("activation dialog again", waiting is not None, qvnlab.read(f"{WORK}/probe.out")):
    keys(waiting, "alt+c")
    cancelled = window("Canceled")
    if check("activation canceled", cancelled is not None, qvnlab.read(f"{WORK}/probe.out")):
        check("activation dialog closed on cancel", gone("Complete Activation in Browser"), "open")
        screenshot("activation-canceled")
        keys(cancelled, "Return")
p.kill()
p.wait()

p = probe("error", "Something went wrong in the window test.")
box = window("Error")
if check("error dialog", box is not None, qvnlab.read(f"{WORK}/probe.out")):
    screenshot("error-dialog")
    keys(box, "Return")
    p.wait(timeout=30)
    check("error dialog closed", qvnlab.read(f"{WORK}/probe.out") == "closed\n", qvnlab.read(f"{WORK}/probe.out"))

lab.finish()
