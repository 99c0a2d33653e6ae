#!/usr/bin/python3
"""`qvn share` through a real qvn-relay on loopback when the share ends or the relay goes away.

    share_relay_faults.py limits     the download limit: counted downloads arrive whole
    share_relay_faults.py reconnect  the relay restarts, or never comes back
"""
import hashlib
import json
import os
import re
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvnlab  # noqa: E402
from qvnlab import read, wait_for  # noqa: E402

QVN = os.environ["QVN_BIN"]
DOMAIN = "relay.test"
SECRET = "relay-faults-secret"
lab = qvnlab.Lab("share_relay_faults", "qvn-relay-faults-", dump=("relay.log", "share.out", "share.err"))
WORK = lab.work
LINK_RE = rf"https://\d+\.{re.escape(DOMAIN)}/[A-Za-z0-9]{{8}}"
procs = lab.procs
check = lab.check
finish = lab.finish


def start_relay(port=0):
    """Starts qvn-relay on 127.0.0.1:port (0: any) and returns (process, port)."""
    return lab.start_relay(DOMAIN, SECRET, port, log="relay.log", log_mode="a", extra=("--heartbeat-interval", "1"))


def start_share(args, env, link_re=LINK_RE):
    e = lab.relay_env(DOMAIN, relay_port, **env)
    with open(f"{WORK}/share.out", "w") as out, open(f"{WORK}/share.err", "w") as err:
        p = subprocess.Popen([QVN, "share"] + args, stdout=out, stderr=err, env=e, cwd=WORK)
    procs.append(p)
    m = wait_for(f"{WORK}/share.out", rf"^({link_re})$", 60)
    if not check("share", m is not None, "no link"):
        finish()
    return p, m.group(1)


def curl_cmd(url, dest, *extra):
    return ["curl", "-sS", "--cacert", f"{WORK}/certs/ca.pem", "--connect-to", f"::127.0.0.1:{relay_port}",
            "-o", dest, "-w", "%{http_code}", *extra, url]


def curl(url, dest, *extra):
    return subprocess.run(curl_cmd(url, dest, *extra), capture_output=True, text=True, timeout=120)


def wait_exit(p, seconds=60):
    try:
        return p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return None


def sample(name, size):
    path = f"{WORK}/{name}"
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


MODE = sys.argv[1] if len(sys.argv) > 1 else ""
if MODE not in ("limits", "reconnect"):
    print(__doc__)
    sys.exit(2)
lab.name = f"share_relay_faults {MODE}"
lab.make_certs(DOMAIN)
relay, relay_port = start_relay()

if MODE == "limits":
    # One slow recipient, one download allowed: the share ends only after the last byte went out.
    path = sample("slow.bin", 24 * 1024 * 1024)
    p, link = start_share([path, "--max-downloads", "1"], {})
    got = curl(link, f"{WORK}/slow.got", "--limit-rate", "8M")
    check("slow recipient", got.returncode == 0 and got.stdout == "200",
          f"curl exit {got.returncode}, {got.stdout} {got.stderr.strip()}")
    check("slow recipient bytes", os.path.exists(f"{WORK}/slow.got") and digest(path) == digest(f"{WORK}/slow.got"),
          f"{os.path.getsize(f'{WORK}/slow.got') if os.path.exists(f'{WORK}/slow.got') else 0} of {24 << 20} bytes")
    check("slow share exit", wait_exit(p) == 0, "share did not end with 0")
    check("slow share lines", read(f"{WORK}/share.out").count("Maximum downloads (1) reached") == 1,
          read(f"{WORK}/share.out")[-800:])

    # Twenty recipients at once, three downloads allowed: exactly three arrive, each byte-identical,
    # and every other one is cut short.
    path = sample("many.bin", 3 * 1024 * 1024)
    p, link = start_share([path, "--max-downloads", "3"], {})
    recipients = []
    for i in range(20):
        dest = f"{WORK}/many.{i}"
        recipients.append((subprocess.Popen(curl_cmd(link, dest, "--limit-rate", "2M"), stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, text=True), dest))
    complete = 0
    for proc, dest in recipients:
        code = proc.communicate(timeout=120)[0]
        served = proc.returncode == 0 and code == "200"
        whole = served and os.path.exists(dest) and digest(dest) == digest(path)
        complete += whole
        check("counted recipient bytes", whole or not served, f"{dest}: a complete answer but the file differs")
    check("parallel complete", complete == 3, f"{complete} of 20 recipients got the whole file")
    check("parallel share exit", wait_exit(p) == 0, "share did not end with 0")
    check("parallel share lines", read(f"{WORK}/share.out").count("Maximum downloads (3) reached") == 1,
          read(f"{WORK}/share.out")[-800:])
    finish()

# MODE == "reconnect"
# The relay is killed mid-share and comes back on its port: the loss is reported at once, the
# share reconnects and prints its link, and a download through that link works.
result_json = f"{WORK}/result.json"
path = sample("file.bin", 1_000_003)
p, link = start_share([path, "--json", result_json], {"TUNNEL_RECONNECT_TIMEOUT": "60"})
got = curl(link, f"{WORK}/before.got")
check("before restart", got.stdout == "200" and digest(f"{WORK}/before.got") == digest(path), got.stdout + got.stderr)
mark = len(read(f"{WORK}/share.out"))
relay.kill()
relay.wait()
check("loss reported", wait_for(f"{WORK}/share.err", r"^Lost the connection to the relay", 20) is not None,
      "no loss line on standard error: " + read(f"{WORK}/share.err")[-500:])
check("still running", p.poll() is None, f"share ended with {p.returncode}")
relay, _ = start_relay(relay_port)
m = wait_for(f"{WORK}/share.out", rf"^({LINK_RE})$", 60, after=mark)
if check("relink", m is not None, "no new link printed: " + read(f"{WORK}/share.out")[mark:]):
    new_link = m.group(1)
    check("result file", json.load(open(result_json))["link"] == new_link, read(result_json))
    got = curl(new_link, f"{WORK}/after.got")
    check("after restart", got.stdout == "200" and digest(f"{WORK}/after.got") == digest(path),
          got.stdout + got.stderr)
p.send_signal(signal.SIGINT)
check("ctrl+c exit", wait_exit(p, 30) == 0, "share did not end with 0 after Ctrl+C")

# With the key in the link, the link printed after the reconnection still carries it.
KEYED_RE = LINK_RE + r"#[A-Za-z0-9+/=_-]+"
p, link = start_share([path, "--e2ee-link", "--json", result_json], {"TUNNEL_RECONNECT_TIMEOUT": "60"}, KEYED_RE)
mark = len(read(f"{WORK}/share.out"))
relay.kill()
relay.wait()
relay, _ = start_relay(relay_port)
m = wait_for(f"{WORK}/share.out", rf"^({LINK_RE}\S*)$", 60, after=mark)
if check("keyed relink", m is not None, "no new link printed: " + read(f"{WORK}/share.out")[mark:]):
    new_link = m.group(1)
    check("keyed relink", new_link.split("#")[1:] == link.split("#")[1:], f"{new_link} lost the key of {link}")
    check("keyed result file", json.load(open(result_json))["link"] == new_link, read(result_json))
p.send_signal(signal.SIGINT)
check("keyed ctrl+c exit", wait_exit(p, 30) == 0, "share did not end with 0 after Ctrl+C")

# Ctrl+C while the share waits for the relay to come back ends it at once, as always.
p, link = start_share([path], {"TUNNEL_RECONNECT_TIMEOUT": "120"})
relay.kill()
relay.wait()
if check("loss before ctrl+c", wait_for(f"{WORK}/share.err", r"^Lost the connection to the relay", 20) is not None,
         read(f"{WORK}/share.err")[-500:]):
    p.send_signal(signal.SIGINT)
    check("ctrl+c while reconnecting", wait_exit(p, 20) == 0, "share did not end with 0")
    check("ctrl+c while reconnecting", "Exiting on user request (Ctrl+C)..." in read(f"{WORK}/share.out"),
          read(f"{WORK}/share.out")[-500:])
relay, _ = start_relay(relay_port)

# A relay that never comes back: the share gives up within its limit with status 1.
p, link = start_share([path], {"TUNNEL_RECONNECT_TIMEOUT": "3"})
relay.kill()
relay.wait()
code = wait_exit(p, 30)
check("gives up", code == 1, f"exit status {code}")
check("gives up line", "Lost the connection to the relay. Reconnecting..." in read(f"{WORK}/share.err"),
      read(f"{WORK}/share.err")[-500:])
check("gives up line", "Lost the connection to the relay and could not reconnect within 3 seconds"
      in read(f"{WORK}/share.err"), read(f"{WORK}/share.err")[-500:])
finish()
