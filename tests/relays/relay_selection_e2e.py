"""The service-selected relay end to end: qvn-service lists real qvn-relay instances that answer
on port 443 of their own addresses under their own names (a test resolver maps the names and
delays the far ones); the share lands on the expected relay and its link downloads byte for byte;
a refusal by the service and an empty list fall back to the built-in relay with the warning."""
import filecmp
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

netns.own_resolver_or_skip()

from relays_lab import RelayLab, link_re  # noqa: E402
import qvnlab  # noqa: E402

WARNING = "Server tunnel selection failed, using builtin: "
NAMES = {
    "builtin.test": ("127.0.0.10", 0),
    "near.test": ("127.0.0.11", 0),        # answers at once and validates: the one to choose
    "far.test": ("127.0.0.12", 0.3),       # validates, but its name takes 300 ms to resolve
    "farther.test": ("127.0.0.13", 0.9),
    "nohttps.test": ("127.0.0.14", 0),     # takes TCP at once, but its certificate is for another name
    "down.test": ("127.0.0.15", 0),        # nothing listens
}

lab = RelayLab("relay_selection_e2e", NAMES)
lab.start_service([])  # creates the tunnel key the relays trust
logs = {name: lab.start_relay(name) for name in ("builtin.test", "near.test", "far.test", "farther.test")}
logs["nohttps.test"] = lab.start_relay("nohttps.test", cert_name="elsewhere.test")

sample = os.path.join(lab.work, "sample.bin")
with open(sample, "wb") as f:
    f.write(os.urandom(300_000))
store = os.path.join(lab.work, "device")
lab.login(store)


def shares_on(case, relay, relays, store_dir=store, warning=None):
    """Shares the sample with the service offering `relays`; checks the relay of the link, the
    download, and the selection warning (None: there must be none)."""
    lab.start_service(relays)
    p, link, out = lab.share(store_dir, case, sample, link_re(relay))
    text = qvnlab.read(out)
    if not lab.check(case + ": link on " + relay, link is not None, text[-3000:]):
        p.kill()
        return text
    got = os.path.join(lab.work, case + ".got")
    ok, err = lab.fetch(link, got)
    lab.check(case + ": download", ok and filecmp.cmp(sample, got, shallow=False), err)
    p.wait(timeout=30)
    if warning is None:
        lab.check(case + ": no fallback", WARNING not in text, text[-3000:])
    else:
        lab.check(case + ": warning", WARNING + warning in text, text[-3000:])
    return text


# 1. The near relay wins among a dead one, one failing HTTPS and far ones; the built-in relay takes
#    no share this size, so the service leaves it out.
shares_on("near", "near.test", ["down.test", "nohttps.test", "far.test", "farther.test", "near.test",
                                       "builtin.test=100K"])

# 2. Nothing within 40 ms that validates: the fastest that validates, not the first listed.
text = shares_on("fastest", "far.test", ["down.test", "farther.test", "nohttps.test", "far.test"])
lab.check("fastest: the failing relay was tried", "Unable to validate nohttps.test tunnel => " in text,
          text[-3000:])

# 3. The service refuses an unsigned request (a device that never logged in): the built-in relay.
shares_on("refused", "builtin.test", ["near.test", "builtin.test"], store_dir=os.path.join(lab.work, "nobody"),
          warning="Missing bearer token")

# 4. No relay takes a share this size: an empty list, and the built-in relay.
shares_on("empty", "builtin.test", ["near.test=100K", "builtin.test=100K"],
          warning="Unable to get avaliable tunnels, due to server configuration or no tunnels available at this "
                  "time.")

# 5. Every listed relay is down or fails HTTPS: the built-in relay.
shares_on("none answers", "builtin.test", ["down.test", "nohttps.test", "builtin.test=1K"],
          warning="Cannot connect to any Quorvane server.")

# 6. The service records the usage a download reports for its relays, and only for them.
import sqlite3  # noqa: E402
import subprocess  # noqa: E402


def post_usage(domain, body):
    r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                        "Content-Type: application/json", "--data", body, f"{lab.url}/api/tunnel/{domain}/usage"],
                       capture_output=True, text=True)
    return r.stdout


lab.start_service(["near.test", "builtin.test"])
codes = [post_usage("41234.near.test", '{"usage": 1000}'), post_usage("41234.near.test", '{"usage": 24}'),
         post_usage("near.test.evil.example", '{"usage": 5}'), post_usage("near.test", '{"usage": -1}')]
lab.check("usage: answers", codes == ["200", "200", "404", "400"], repr(codes))
# Counted in the service's store, which every instance on one database shares.
with sqlite3.connect(os.path.join(lab.data, "service.sqlite3")) as db:
    rows = db.execute("SELECT domain, bytes, reports FROM tunnel_usage ORDER BY domain").fetchall()
lab.check("usage: recorded", rows == [("41234.near.test", 1024, 2)], repr(rows))
lab.check("usage: no file of its own", not os.path.exists(os.path.join(lab.data, "tunnel-usage.sqlite3")),
          "tunnel-usage.sqlite3 exists")
codes = [post_usage("near.test", '{"usage": 9223372036854775808}')]
lab.check("usage: beyond a 64-bit count", codes == ["400"], repr(codes))

lab.finish()
