#!/usr/bin/python3
"""The relay settings on the real programs: qvn-relay with a local CA on 127.0.0.1, and `qvn share`
configured by the settings file of its storage directory, by the environment over it, with a relay
that does not answer, and with the link drawn as a QR code (decoded back with zbarimg)."""
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvnlab  # noqa: E402
from qvnlab import wait_for  # noqa: E402

QVN = os.environ["QVN_BIN"]
DOMAIN = "relay.test"
lab = qvnlab.Lab("relay_settings_e2e", "qvn-relay-settings-")
WORK = lab.work
STORE = os.path.join(WORK, "store")
os.makedirs(STORE)
procs = lab.procs
check = lab.check
finish = lab.finish


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


lab.make_certs(DOMAIN)
_, relay_port = lab.start_relay(DOMAIN, "settings-e2e-secret", log="relay.log")

# Nothing about the relay in the environment: it all comes from the settings file.
RELAY_NAMES = ("BUILTIN_TUNNEL", "TUNNEL_TOKEN_SERVER_URL", "QVN_RELAY_ADDRESS", "SSL_CERT_FILE", "STATIC_SERVER")
ENV = {k: v for k, v in os.environ.items()
       if k not in RELAY_NAMES + qvnlab.HARNESS_NAMES + ("NO_COLOR",)}
ENV.update({"QVN_STORAGE_LOCATION": STORE, "HOME": WORK, "DISPLAY": "", "WAYLAND_DISPLAY": ""})
STATIC = "https://static.settings.example"
with open(os.path.join(STORE, "settings"), "w") as f:
    f.write(f"""# my own relay
BUILTIN_TUNNEL = {DOMAIN}
TUNNEL_TOKEN_SERVER_URL="https://{DOMAIN}"
QVN_RELAY_ADDRESS=127.0.0.1:{relay_port}
SSL_CERT_FILE={WORK}/certs/ca.pem

STATIC_SERVER={STATIC}
""")
LINK_RE = rf"https://\d+\.{re.escape(DOMAIN)}/[A-Za-z0-9]{{8}}"
GLYPHS = {" ": (0, 0), "\u2588": (1, 1), "\u2580": (1, 0), "\u2584": (0, 1)}


def curl(url, dest, *extra):
    return subprocess.run(["curl", "-sS", "--cacert", f"{WORK}/certs/ca.pem", "--connect-to",
                           f"::127.0.0.1:{relay_port}", "-o", dest, "-w", "%{http_code}", *extra, url],
                          capture_output=True, text=True, timeout=60)


def qr_lines(text):
    """The first block of equally long lines drawn only with the QR glyphs."""
    block = []
    for line in text.split("\n"):
        if len(line) >= 29 and set(line) <= set(GLYPHS) and (not block or len(line) == len(block[0])):
            block.append(line)
        elif block:
            break
    return block


def decode(lines, path):
    """Draws the modules as a grey-scale image, 8 pixels each, and asks zbarimg what it says."""
    rows = []
    for line in lines:
        rows.append([GLYPHS[c][0] for c in line])
        rows.append([GLYPHS[c][1] for c in line])
    scale = 8
    with open(path, "wb") as f:
        f.write(f"P5 {len(rows[0]) * scale} {len(rows) * scale} 255\n".encode())
        for row in rows:
            pixels = bytes(0 if dark else 255 for dark in row for _ in range(scale))
            f.write(pixels * scale)
    r = subprocess.run(["zbarimg", "--quiet", "--raw", path], capture_output=True, text=True, timeout=60)
    return r.stdout.strip(), rows


# 1. The settings file alone reaches the relay; the QR code under the link decodes to the link.
sample = f"{WORK}/sample.txt"
with open(sample, "w") as f:
    f.write("from the settings file\n" * 1000)
out = f"{WORK}/share.out"
p = subprocess.Popen([QVN, "share", sample, "--qr", "--max-downloads", "1"], stdout=open(out, "w"),
                     stderr=subprocess.STDOUT, env=ENV, cwd=WORK)
procs.append(p)
m = wait_for(out, r"^Press Ctrl\+C", 60, p)
text = open(out).read()
link_match = re.search(rf"^({LINK_RE})$", text, re.M)
if check("settings file share", link_match is not None, text):
    link = link_match.group(1)
    lines = qr_lines(text[text.index(link):])
    check("qr drawn", len(lines) >= 15, repr(text))
    if lines:
        check("qr position", text.index(lines[0]) > text.index(link) and
              text.index(lines[-1]) < text.index("Please keep the application running"), repr(text))
        decoded, rows = decode(lines, f"{WORK}/qr.pgm")
        check("qr decodes to the link", decoded == link, f"zbarimg read {decoded!r}, link {link!r}")
        quiet = [r[:4] + r[-4:] for r in rows[:4] + rows[-5:-1]]
        check("qr quiet zone", all(not any(r) for r in quiet) and not any(rows[0]) and not any(rows[1][:4]),
              "modules inside the quiet zone")
    page = curl(link, f"{WORK}/page.html", "-A", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0")
    check("page", page.stdout == "200", page.stdout + page.stderr)
    if os.path.exists(f"{WORK}/page.html"):
        check("STATIC_SERVER from the file", STATIC in open(f"{WORK}/page.html", errors="replace").read(),
              "page does not name the static server of the settings file")
    got = curl(link, f"{WORK}/got.txt")
    check("download", got.stdout == "200" and open(f"{WORK}/got.txt").read() == open(sample).read(),
          got.stdout + got.stderr)
    try:
        check("share exit", p.wait(timeout=30) == 0, open(out).read())
    except subprocess.TimeoutExpired:
        check("share exit", False, "share did not end after the download limit")

# 1b. On a terminal the code is drawn black on white explicitly, and still decodes to the link.
master, slave = pty.openpty()
p = subprocess.Popen([QVN, "share", sample, "--qr"], stdin=subprocess.DEVNULL, stdout=slave,
                     stderr=subprocess.DEVNULL, env=ENV, cwd=WORK)
procs.append(p)
os.close(slave)
seen = b""
deadline = time.monotonic() + 60
while b"Press Ctrl+C" not in seen and time.monotonic() < deadline and p.poll() is None:
    if select.select([master], [], [], 0.2)[0]:
        try:
            seen += os.read(master, 65536)
        except OSError:
            break
tty_text = seen.decode(errors="replace").replace("\r\n", "\n")
tty_link = re.search(rf"^({LINK_RE})$", tty_text, re.M)
if check("tty share", tty_link is not None, repr(tty_text)):
    drawn = [l for l in tty_text.split("\n") if l.startswith("\x1b[30;107m") and l.endswith("\x1b[0m")]
    check("tty colours", len(drawn) >= 15, repr(tty_text))
    plain = qr_lines("\n".join(l[len("\x1b[30;107m"):-len("\x1b[0m")] for l in drawn))
    decoded, _ = decode(plain, f"{WORK}/qr-tty.pgm") if plain else ("", None)
    check("tty qr decodes to the link", decoded == tty_link.group(1), f"{decoded!r} {tty_link.group(1)!r}")
p.send_signal(signal.SIGINT)
try:
    p.wait(timeout=30)
except subprocess.TimeoutExpired:
    check("tty share exit", False, "share did not end on SIGINT")
os.close(master)

# 2. The environment wins over the file, and a relay that does not answer is named with the cause
#    and the pointer to the README's section.
dead = closed_port()
e = dict(ENV)
e["QVN_RELAY_ADDRESS"] = f"127.0.0.1:{dead}"
r = subprocess.run([QVN, "share", sample], capture_output=True, text=True, env=e, cwd=WORK, timeout=120)
check("relay down status", r.returncode == 1, f"{r.returncode} {r.stdout} {r.stderr}")
lines = r.stderr.split("\n")
error = next((l for l in lines if l.startswith("Oops, something went wrong: ")), "")
check("relay down address", f"Cannot reach the relay {DOMAIN} at 127.0.0.1:{dead} (QVN_RELAY_ADDRESS): " in error,
      r.stderr)
check("relay down cause", "Couldn't connect to server" in error or "Connection refused" in error, r.stderr)
advice = lines[lines.index(error) + 1] if error in lines else ""
check("relay down advice", '"Running your own relay" in the README' in advice and "QVN_RELAY_ADDRESS" in advice,
      r.stderr)
check("relay down", "Failed to connect server" not in r.stderr, r.stderr)

# 3. The relay answers but its token server does not: that address is the one named.
e = dict(ENV)
e["TUNNEL_TOKEN_SERVER_URL"] = f"https://127.0.0.1:{dead}"
r = subprocess.run([QVN, "share", sample], capture_output=True, text=True, env=e, cwd=WORK, timeout=120)
check("token server down", r.returncode == 1 and
      f"Cannot reach the relay's token server 127.0.0.1:{dead}: " in r.stderr, r.stderr)

# 4. A line that is not NAME=value is skipped (and shown by number); the rest still counts.
with open(os.path.join(STORE, "settings"), "a") as f:
    f.write("this line is not a setting\n")
r = subprocess.run([QVN, "share", sample], capture_output=True, text=True,
                   env=dict(ENV, QVN_RELAY_ADDRESS=f"127.0.0.1:{dead}"), cwd=WORK, timeout=120)
check("bad line shown", r.stderr.startswith(f"Ignoring line 8 of {STORE}/settings: not NAME=value\n"), r.stderr)
check("bad line skipped", f"Cannot reach the relay {DOMAIN} at 127.0.0.1:{dead}" in r.stderr, r.stderr)

finish()
