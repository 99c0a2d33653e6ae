#!/usr/bin/python3
"""The Tunnels addon with the real qvn: tunnels.json in a fresh storage directory, --preferred-tunnel,
the stand-in tunnel programs of this folder on PATH, and an open qvn-relay (no secret) under the
built-in chain that every fallback lands on."""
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

QVN = os.environ["QVN_BIN"]
DOMAIN = "relay.test"
lab = qvnlab.Lab("tunnels_e2e", "qvn-tunnels-e2e-", dump=("relay.log",))
WORK = lab.work
check = lab.check

lab.make_certs(DOMAIN)
_, relay_port = lab.start_relay(DOMAIN, None, log="relay.log")
ENV = lab.relay_env(DOMAIN, relay_port, PATH=HERE + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
RELAY_LINK_RE = rf"https://\d+\.{re.escape(DOMAIN)}/[A-Za-z0-9]{{8}}"
CONFIG = os.path.join(WORK, "tunnels.json")

sample = os.path.join(WORK, "sample.bin")
with open(sample, "wb") as f:
    f.write(os.urandom(1_500_001))


def fake(args, timeout=10, **extra):
    entry = {"name": "Fake", "binary": "fake-tunnel", "args": args, "timeout": timeout, "enabled": True}
    entry.update(extra)
    return entry


def write_config(config):
    with open(CONFIG, "w") as f:
        f.write(config if isinstance(config, str) else json.dumps(config, indent=2))


def share(name, args, link_re, seconds=60):
    """Starts `qvn share sample ...`; returns (process, link or None, output path)."""
    out = os.path.join(WORK, name + ".out")
    with open(out, "w") as f:
        p = subprocess.Popen([QVN, "--log-level", "DEBUG", "share", sample, *args], stdout=f, stderr=subprocess.STDOUT,
                             env=ENV, cwd=WORK)
    lab.procs.append(p)
    m = wait_for(out, rf"^({link_re})$", seconds, proc=p)
    return p, (m.group(1) if m else None), out


def stop(p, sig=signal.SIGINT):
    """Ends a share the way a user does (Ctrl+C), or with another signal."""
    if p.poll() is None:
        p.send_signal(sig)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def gone(pid, seconds=15):
    """Whether the process ends (and is reaped) within the time."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not os.path.exists(f"/proc/{pid}"):
            return True
        time.sleep(0.05)
    return False


def curl(url, dest, *extra):
    return subprocess.run(["curl", "-sS", "--cacert", f"{WORK}/certs/ca.pem", "-o", dest, "-w", "%{http_code}",
                           *extra, url], capture_output=True, text=True, timeout=60)


def same_bytes(path):
    with open(sample, "rb") as a, open(path, "rb") as b:
        return a.read() == b.read()


# 1. A fresh storage directory: the default file is written, nothing it names is installed, and the
#    share goes through the built-in chain (an open relay) with nothing printed about the tunnel.
p, link, out = share("fresh", ["--max-downloads", "1"], RELAY_LINK_RE)
if check("fresh: link", link is not None, qvnlab.read(out)):
    text = qvnlab.read(out)
    check("fresh: no tunnel type", "Using tunnel" not in text, text)
    check("fresh: connected without authentication",
          "The token server issued no tunnel token; connecting without authentication" in text, text)
    got = curl(link, f"{WORK}/fresh.got", "--connect-to", f"::127.0.0.1:{relay_port}")
    check("fresh: open relay download", got.stdout == "200" and same_bytes(f"{WORK}/fresh.got"),
          got.stdout + got.stderr)
    check("fresh: exit", p.wait(timeout=30) == 0, qvnlab.read(out))
else:
    stop(p)
if check("fresh: default file", os.path.exists(CONFIG), os.listdir(WORK)):
    default = json.load(open(CONFIG))
    check("fresh: default file", list(default) == ["tunnels", "settings"] and
          list(default["tunnels"]) == ["cloudflare", "cloudflare-fixed", "ngrok", "localtunnel", "loophole",
                                       "devtunnel", "bore"] and default["settings"]["preferred_tunnel"] == "cloudflare",
          json.dumps(default))
    check("fresh: two-space indentation", open(CONFIG).read().startswith('{\n  "tunnels": {\n    "cloudflare": {'),
          open(CONFIG).read()[:80])
token = curl("https://relay.test/api/tunnel/token", f"{WORK}/token.json", "--connect-to", f"::127.0.0.1:{relay_port}")
check("open relay: token answer", token.stdout == "200" and json.load(open(f"{WORK}/token.json")) == {"expires_in": 300},
      token.stdout + token.stderr)
relay_log = qvnlab.read(f"{WORK}/relay.log")
check("open relay: no token issued", "answered without a token" in relay_log, relay_log[-2000:])

# 2. The failure table: each configuration, what the share prints, and whether it still gets a link.
FAILURES = [
    # name, config, expected link (relay / none), lines that must appear
    ("settings of the wrong type", {"tunnels": {"fake": fake(["--print", "https://a.example"])},
                                    "settings": {"preferred_tunnel": 5}},
     "relay", ["Unable to create tunnel by your tunnel configuration."]),
    ("file not JSON", "{not json", "relay", ["Failed to load tunnel configs: "]),
    ("preferred program not installed, fallback to default",
     {"tunnels": {"gone": {"binary": "qvn-no-such-tunnel", "enabled": True},
                  "fake": fake(["--print", "https://a.example"])},
      "settings": {"preferred_tunnel": "gone", "fallback_order": ["default", "fake"]}},
     "relay", ["Tunnel 'gone' disabled: binary 'qvn-no-such-tunnel' not found in PATH"]),
    ("client creation fails", {"tunnels": {"fake": fake([], url_pattern="([")}, "settings": {"preferred_tunnel": "fake"}},
     "relay", ["Using tunnel: Fake", "External tunnel fake failed: "]),
    ("program exits before a URL", {"tunnels": {"fake": fake(["--print", "login required", "--exit", "4"])},
                                    "settings": {"preferred_tunnel": "fake"}},
     None, ["Failed to start external tunnel: Tunnel process exited with code: 4"]),
    ("no URL within the time limit", {"tunnels": {"fake": fake(["--print", "still waiting"], timeout=1)},
                                      "settings": {"preferred_tunnel": "fake"}},
     None, ["Timeout waiting for tunnel URL. Output: still waiting", "Failed to connect to the server. Exiting.",
            "Failed to connect server"]),
    ("fixed URL without a scheme", {"tunnels": {"fixed": {"name": "Fixed", "url": "ftp://fixed.test:{port}",
                                                          "enabled": True}},
                                    "settings": {"preferred_tunnel": "fixed"}},
     None, ["Invalid fixed URL: ftp://fixed.test:", "Failed to connect to the server. Exiting.",
            "Failed to connect server"]),
]
for i, (name, config, expect, lines) in enumerate(FAILURES):
    write_config(config)
    p, link, out = share(f"failure{i}", [], RELAY_LINK_RE if expect == "relay" else r"\S+://\S+/[A-Za-z0-9]{8}")
    if expect == "relay":
        check(name + ": relay link", link is not None, qvnlab.read(out))
        stop(p)
    else:
        try:
            code = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            code = None
            stop(p)
        check(name + ": fails", link is None and code == 1, f"link {link}, exit {code}\n" + qvnlab.read(out))
    text = qvnlab.read(out)
    for line in lines:
        check(name, line in text, f"{line!r} not in\n{text}")

# 3. Programs that print their URL in the ways tunnel programs do; the link gets exactly one "/".
OUTPUTS = [
    ("stdout after a delay", ["--delay", "0.5", "--print", "starting", "--print", "https://tall-tree.trycloudflare.com"],
     "https://tall-tree.trycloudflare.com/"),
    ("stderr", ["--stderr", "--print", "your url is: https://quiet-fox.loca.lt"], "https://quiet-fox.loca.lt/"),
    ("trailing slash", ["--print", "https://x.example.net/"], "https://x.example.net/"),
]
for i, (name, args, prefix) in enumerate(OUTPUTS):
    pid_file = f"{WORK}/fake{i}.pid"
    write_config({"tunnels": {"fake": fake(args + ["--pid-file", pid_file])}, "settings": {"preferred_tunnel": "fake"}})
    p, link, out = share(f"output{i}", [], re.escape(prefix) + "[A-Za-z0-9]{8}")
    check(name + ": link", link is not None, qvnlab.read(out))
    check(name + ": type", "Using tunnel: Fake" in qvnlab.read(out), qvnlab.read(out))
    # Ctrl+C for the first ones; the last share is killed outright, and its program still ends.
    killed = i == len(OUTPUTS) - 1
    stop(p, signal.SIGKILL if killed else signal.SIGINT)
    code = p.wait(timeout=30)
    if not killed:
        check(name + ": Ctrl+C exit", code == 0, f"exit {code}\n" + qvnlab.read(out))
    if check(name + ": pid file", os.path.exists(pid_file), ""):
        pid = int(open(pid_file).read())
        check(name + ": program stopped with the share", gone(pid), f"pid {pid} still runs")

# 4. A fixed URL with {port}: the local server's port fills it.
write_config({"tunnels": {"fixed": {"name": "My Domain", "url": "https://files.example.org:{port}/s", "enabled": True}},
              "settings": {"preferred_tunnel": "fixed"}})
p, link, out = share("fixed", ["--port", "47123"], r"https://files\.example\.org:47123/s/[A-Za-z0-9]{8}")
check("fixed URL", link is not None and "Using tunnel: My Domain" in qvnlab.read(out), qvnlab.read(out))
stop(p)

# 5. --preferred-tunnel: written back into the file and used by the same run; "default" restores the
#    built-in chain; a key that is not available is refused by the parser.
write_config({"tunnels": {"fake": fake(["--print", "https://pref.example"])},
              "settings": {"preferred_tunnel": "default", "fallback_order": ["default"]}})
p, link, out = share("preferred", ["--preferred-tunnel", "fake"], r"https://pref\.example/[A-Za-z0-9]{8}")
check("--preferred-tunnel fake: link", link is not None, qvnlab.read(out))
stop(p)
saved = json.load(open(CONFIG))
check("--preferred-tunnel fake: saved", saved["settings"] == {"preferred_tunnel": "fake", "fallback_order": ["default"]}
      and list(saved["tunnels"]) == ["fake"], json.dumps(saved))
p, link, out = share("preferred-default", ["--preferred-tunnel", "default"], RELAY_LINK_RE)
check("--preferred-tunnel default: relay link", link is not None and "Using tunnel" not in qvnlab.read(out),
      qvnlab.read(out))
stop(p)
check("--preferred-tunnel default: saved", json.load(open(CONFIG))["settings"]["preferred_tunnel"] == "default",
      open(CONFIG).read())
r = subprocess.run([QVN, "share", sample, "--preferred-tunnel", "nope"], capture_output=True, text=True, env=ENV,
                   cwd=WORK, timeout=60)
check("--preferred-tunnel nope", r.returncode == 2 and
      "argument --preferred-tunnel: invalid choice: 'nope' (choose from 'fake', 'default')" in r.stderr,
      f"{r.returncode} {r.stderr}")
h = subprocess.run([QVN, "share", "--help"], capture_output=True, text=True, env=ENV, cwd=WORK, timeout=60)
check("--preferred-tunnel help", "Set preferred tunnel for future runs. Available: fake," in
      " ".join(h.stdout.split()), h.stdout)

# 6. The whole road through an external program that really tunnels: a loopback forwarder that
#    prints its URL; curl fetches the file through it byte for byte.
write_config({"tunnels": {"forward": {"name": "Forwarder", "binary": "forward-tunnel", "args": ["{port}"],
                                      "url_pattern": r"http://127\.0\.0\.1:\d+", "enabled": True}},
              "settings": {"preferred_tunnel": "forward"}})
p, link, out = share("forward", ["--max-downloads", "1"], r"http://127\.0\.0\.1:\d+/[A-Za-z0-9]{8}")
if check("forwarder: link", link is not None, qvnlab.read(out)):
    got = curl(link, f"{WORK}/forward.got")
    check("forwarder: download", got.stdout == "200" and same_bytes(f"{WORK}/forward.got"), got.stdout + got.stderr)
    try:
        check("forwarder: exit after the download", p.wait(timeout=30) == 0, qvnlab.read(out))
    except subprocess.TimeoutExpired:
        check("forwarder: exit after the download", False, qvnlab.read(out))
stop(p)

lab.finish()
