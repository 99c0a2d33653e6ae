"""Median time from starting `qvn share` to the link on its output, over ROUNDS shares each: the
built-in relay alone (Features off), the service-selected relay among 5 listed (one down), and an
external tunnel stand-in that prints its URL at once."""
import json
import os
import re
import statistics
import subprocess
import sys
import time

TESTS = os.path.join(os.environ["QVN_SOURCE_ROOT"], "tests")
sys.path.insert(0, os.path.join(TESTS, "relays"))
import netns  # noqa: E402

netns.own_resolver_or_skip()

from relays_lab import QVN, RelayLab, link_re  # noqa: E402

ROUNDS = int(os.environ.get("ROUNDS", "7"))
NAMES = {"builtin.test": ("127.0.0.10", 0), "down.test": ("127.0.0.15", 0)}
LIVE = [f"s{i}.test" for i in range(1, 5)]
for i, name in enumerate(LIVE):
    NAMES[name] = ("127.0.0.%d" % (31 + i), 0)

lab = RelayLab("bench_relays", NAMES)
lab.start_service([])
for name in ["builtin.test", *LIVE]:
    lab.start_relay(name)
lab.start_service(["down.test", *LIVE, "builtin.test=1K"])  # the built-in relay: too small to be listed
sample = os.path.join(lab.work, "sample.bin")
with open(sample, "wb") as f:
    f.write(os.urandom(1_000_000))
device = os.path.join(lab.work, "device")
lab.login(device)
plain = os.path.join(lab.work, "plain")
os.makedirs(plain)
external = os.path.join(lab.work, "external")
os.makedirs(external)
with open(os.path.join(external, "tunnels.json"), "w") as f:
    json.dump({"tunnels": {"fake": {"name": "Fake", "binary": "fake-tunnel", "args": ["--print",
                                                                                     "https://stand-in.example"],
                                    "timeout": 10, "enabled": True}},
               "settings": {"preferred_tunnel": "fake"}}, f)
path = os.environ["PATH"] + os.pathsep + os.path.join(TESTS, "addons", "tunnels")


def link_time(store, regex, extra):
    env = lab.env(store, **extra)
    start = time.monotonic()
    p = subprocess.Popen([QVN, "share", sample, "--max-downloads", "1"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, text=True, env=env)
    pattern = re.compile(regex)
    elapsed = None
    for line in p.stdout:
        if pattern.fullmatch(line.strip()):
            elapsed = time.monotonic() - start
            break
    p.terminate()
    p.wait()
    if elapsed is None:
        sys.exit(f"no link for {regex}")
    return elapsed


cases = [
    ("built-in relay", plain, link_re("builtin.test"), {"DISABLE_ADDONS": "GUI,Features,Tunnels"}),
    ("service-selected (5 listed, 1 down)", device, r"https://\d+\.s\d\.test/[A-Za-z0-9]{8}", {}),
    ("external stand-in", external, r"https://stand-in\.example/[A-Za-z0-9]{8}", {"PATH": path}),
]
results = {}
for name, store, regex, extra in cases:
    link_time(store, regex, extra)  # warm-up
    results[name] = statistics.median(link_time(store, regex, extra) for _ in range(ROUNDS))
peer = results["built-in relay"]
for name, seconds in results.items():
    print(f"{name:40s} {seconds * 1000:8.1f} ms  ({seconds / peer:.2f}x the built-in relay)")
lab.finish()
