#!/usr/bin/python3
"""localtunnel's own client (lt, from `npm install` in ./localtunnel) as the preferred tunnel of a
real share, pointed at the loopback stand-in of its server (lt-server); curl fetches the file
through the public side byte for byte, and the share's end stops lt."""
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import qvnlab  # noqa: E402
from qvnlab import wait_for  # noqa: E402

LT = os.path.join(HERE, "localtunnel", "node_modules", ".bin", "lt")
if not os.access(LT, os.X_OK):
    print(f"skipped: {LT} is missing; run `npm install` in {os.path.dirname(os.path.dirname(LT))}")
    sys.exit(77)

QVN = os.environ["QVN_BIN"]
lab = qvnlab.Lab("localtunnel_e2e", "qvn-localtunnel-e2e-", dump=("share.out",))
WORK = lab.work
check = lab.check

ports_file = f"{WORK}/lt-ports.json"
server = subprocess.Popen([os.path.join(HERE, "lt-server"), ports_file])
lab.procs.append(server)
deadline = time.monotonic() + 30
while not os.path.exists(ports_file) and time.monotonic() < deadline and server.poll() is None:
    time.sleep(0.05)
if not check("lt-server", os.path.exists(ports_file), "did not start"):
    lab.finish()
ports = json.load(open(ports_file))

sample = f"{WORK}/sample.bin"
with open(sample, "wb") as f:
    f.write(os.urandom(2_000_003))
with open(f"{WORK}/tunnels.json", "w") as f:
    json.dump({"tunnels": {"localtunnel": {
        "name": "LocalTunnel", "binary": LT,
        "args": ["--host", f"http://127.0.0.1:{ports['control']}", "--port", "{port}", "--local-host", "{localhost}"],
        "url_pattern": r"http://127\.0\.0\.1:\d+", "timeout": 30, "enabled": True}},
        "settings": {"preferred_tunnel": "localtunnel"}}, f)

env = {k: v for k, v in os.environ.items() if k not in qvnlab.HARNESS_NAMES}
env.update({"QVN_STORAGE_LOCATION": WORK, "HOME": WORK, "DISPLAY": "", "WAYLAND_DISPLAY": ""})
out = f"{WORK}/share.out"
with open(out, "w") as f:
    p = subprocess.Popen([QVN, "--log-level", "DEBUG", "share", sample, "--max-downloads", "1"], stdout=f,
                         stderr=subprocess.STDOUT, env=env, cwd=WORK)
lab.procs.append(p)
m = wait_for(out, rf"^(http://127\.0\.0\.1:{ports['public']}/[A-Za-z0-9]{{8}})$", 60, proc=p)
if check("link", m is not None, qvnlab.read(out)):
    check("type", "Using tunnel: LocalTunnel" in qvnlab.read(out), qvnlab.read(out))
    lt_pid = re.search(r"Started \S+ \(pid (\d+)\)", qvnlab.read(out))
    got = subprocess.run(["curl", "-sS", "-o", f"{WORK}/got.bin", "-w", "%{http_code}", m.group(1)],
                         capture_output=True, text=True, timeout=60)
    same = os.path.exists(f"{WORK}/got.bin") and open(sample, "rb").read() == open(f"{WORK}/got.bin", "rb").read()
    check("download", got.stdout == "200" and same, got.stdout + got.stderr)
    try:
        check("exit after the download", p.wait(timeout=30) == 0, qvnlab.read(out))
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGINT)
        check("exit after the download", False, qvnlab.read(out))
    if check("lt pid", lt_pid is not None, qvnlab.read(out)):
        pid = int(lt_pid.group(1))
        deadline = time.monotonic() + 15
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        check("lt stopped with the share", not os.path.exists(f"/proc/{pid}"), f"pid {pid} still runs")
lab.finish()
