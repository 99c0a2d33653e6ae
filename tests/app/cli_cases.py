#!/usr/bin/python3
"""The real qvn binary against a table of command lines: exit status, standard output, standard error.

No case reaches the network: every path that would leave the machine points at 127.0.0.1.
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvnlab  # noqa: E402

QVN = os.environ["QVN_BIN"]
WORK = tempfile.mkdtemp(prefix="qvn-cli-")
FILE = os.path.join(WORK, "file.txt")
with open(FILE, "w") as f:
    f.write("hello\n")

# The account addon's commands follow the built-in ones.
USAGE = "usage: qvn [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE] {share,download,login,register,logout,status} ..."
CHOICES = "(choose from '3 hours', '6 hours', '12 hours', '24 hours', '72 hours', '1 week', '2 weeks')"
BASE_ENV = {k: v for k, v in os.environ.items() if k not in ("DISABLE_ADDONS", "TRANSFER_CHUNK_SIZE", "RAISE_EXCEPTION")}
# Storage and relay settings that keep every case on this machine.
BASE_ENV.update({
    "QVN_STORAGE_LOCATION": WORK,
    "HOME": WORK,
    "BUILTIN_TUNNEL": "127.0.0.1",
    "TUNNEL_TOKEN_SERVER_URL": "http://127.0.0.1:9",
    "DISPLAY": "",
    "WAYLAND_DISPLAY": "",
})

failures = []


def run(args, env=None, timeout=60):
    e = dict(BASE_ENV)
    e.update(env or {})
    p = subprocess.run([QVN] + args, capture_output=True, text=True, timeout=timeout, env=e, cwd=WORK)
    return p.returncode, p.stdout, p.stderr


def check(name, cond, detail=""):
    if not cond:
        failures.append(f"{name}: {detail}")


def parse_error(args, message):
    return (args, 2, None, f"{USAGE}\nqvn: error: {message}\n")


uname = os.uname()
ARCH = f"Architecture: {uname.sysname} {uname.release} {uname.machine} - {uname.version} ({uname.machine})"

# A bare start with the window built but no display says why the command line answers.
GUI_BUILT = "  GUI          [OK] Loaded" in run(["--version"])[1]
NO_DISPLAY = "No display found (DISPLAY is not set): the window cannot open, using the command line.\n"

# (args, status, expected stdout (exact, substring list, or None), expected stderr (exact, list, or None))
CASES = [
    ([], 0, ["Quorvane makes file sharing fast, simple, and secure.", "Available commands", "share", "download"],
     NO_DISPLAY if GUI_BUILT else ""),
    (["--cli"], 0, ["Quorvane makes file sharing fast, simple, and secure.", USAGE], ""),
    (["--log-level", "debug"], 0, ["Available commands"], ["Logging level set to DEBUG"]),
    parse_error(["share", "--port", "80", "x"], "argument --port: Port 80 is out of valid range (1024-65535)"),
    parse_error(["share", "--port", "abc", "x"], "argument --port: Invalid port number: abc"),
    parse_error(["share", "--timeout", "-5", "x"], "argument --timeout: Timeout -5 cannot be negative"),
    parse_error(["share", "--max-downloads", "x", FILE], "argument --max-downloads: Invalid max downloads value: x"),
    parse_error([FILE, "--port", "80"], "argument --port: Port 80 is out of valid range (1024-65535)"),
    parse_error(["--log-level", "loud", FILE],
                "argument --log-level: Invalid log level 'loud'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL"),
    parse_error(["share", FILE, "--log-level", "loud"],
                "argument --log-level: Invalid log level 'loud'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL"),
    parse_error(["share", "--upload", FILE], f"argument --upload: invalid choice: '{FILE}' {CHOICES}"),
    parse_error(["share", FILE, "--upload", "1 year"], f"argument --upload: invalid choice: '1 year' {CHOICES}"),
    parse_error([FILE, "--bogus"], "unrecognized arguments: --bogus"),
    parse_error(["download"], "the following arguments are required: url"),
    parse_error(["--log-level"], "argument --log-level: expected one argument"),
    (["/no/such/path"], 1, "", '"/no/such/path" does not exist!\n'),
    (["/no/such/path", "--log-level", "ERROR"], 1, "", '"/no/such/path" does not exist!\n'),
    (["share", "/no/such/path"], 1, "", '"/no/such/path" does not exist!\n'),
    (["--version"], 0, None, ""),
    ([FILE, "--version"], 0, ["Quorvane v3.7.0\n\n", ARCH], ""),
    (["--log-level", "critical", "--version"], 0, ["Quorvane v3.7.0"],
     ["[WARNING] cli: Invalid logging level 'CRITICAL', using WARNING as default"]),
    (["share", "-h"], 0, ["Share a file (default command)", "--max-downloads", "--auth-password"], ""),
    parse_error(["share"], "the following arguments are required: FILE_OR_FOLDER"),
    parse_error(["share", "--e2ee"], "the following arguments are required: FILE_OR_FOLDER"),
    (["--help"], 0, [USAGE + "\n", "Available commands", "qvn COMMAND --help"], ""),
    (["-h"], 0, [USAGE + "\n", "Available commands"], ""),
    # Share-option checks; with the Upload addon loaded an upload needs a logged-in account.
    ([FILE, "--upload"], 1, "", ["Oops, something went wrong: User email address has been lost\n"]),
    ([FILE, "--upload", "--pause", "0"], 1, "Error: --pause percentage must be between 1 and 99\n", ""),
    ([FILE, "--pause", "50"], 1,
     "Error: --pause requires --upload\nUse: --upload <duration> --pause <percentage>\n", ""),
    ([FILE, "--resume"], 1, "Error: --resume flag can only be used with --upload\n", ""),
    ([FILE, "--auth-user", "bob"], 1,
     "Error: --auth-user requires --auth-password\n"
     "Use --auth-password to enable authentication (username defaults to 'qvn' if not specified)\n", ""),
]


def matches(expected, actual):
    if expected is None:
        return True
    if isinstance(expected, str):
        return actual == expected
    return all(part in actual for part in expected)


for args, status, out, err in CASES:
    code, stdout, stderr = run(args)
    name = "qvn " + " ".join(args)
    check(name, code == status, f"status {code}, expected {status}\nstdout={stdout!r}\nstderr={stderr!r}")
    check(name, matches(out, stdout), f"stdout {stdout!r}, expected {out!r}")
    check(name, matches(err, stderr), f"stderr {stderr!r}, expected {err!r}")

# Without the Upload addon, --upload stops first.
for args in ([FILE, "--upload"], [FILE, "--upload", "--pause", "0"]):
    code, stdout, stderr = run(args, {"DISABLE_ADDONS": "Upload"})
    check("qvn " + " ".join(args) + " without Upload", code == 1 and stdout ==
          "Error: --upload option requires Upload addon (addons/Upload)\n", f"{code} {stdout!r} {stderr!r}")

# The version report, line by line.
code, stdout, _ = run(["--version"])
lines = stdout.splitlines()
check("version", lines[:2] == ["Quorvane v3.7.0", ""], repr(lines[:2]))
check("version", "Enabled addons:" in lines, repr(lines))
addon_lines = [l for l in lines if l.startswith("  ")]
check("version", [l.split()[0] for l in addon_lines] == ["API", "Features", "Upload", "Tunnels", "GUI"], repr(addon_lines))
check("version", all(re.fullmatch(r"  \S+ {1,12}\s?\[(OK\] Loaded|FAIL\] Failed to load)", l) for l in addon_lines),
      repr(addon_lines))
# The API addon has no requirements and is always built: it loads.
check("version", addon_lines[:2] == ["  API          [OK] Loaded", "  Features     [OK] Loaded"], repr(addon_lines))
# An addon built into this qvn reports itself loaded.
with open(os.path.join(os.environ["QVN_BINARY_DIR"], "CMakeCache.txt")) as cache:
    if "QVN_ADDON_Tunnels:BOOL=ON" in cache.read():
        check("version", "  Tunnels      [OK] Loaded" in addon_lines, repr(addon_lines))
check("version", lines[-2] == ARCH, repr(lines[-2:]))
check("version", re.fullmatch(r"Support: https://\S+/support/", lines[-1]) is not None, repr(lines[-1]))



# Every help has one layout: a "usage: qvn ..." line, sections ending in ":", option rows indented two
# spaces with their texts from column 24 (below a longer invocation), nothing beyond 80 columns.
def help_layout(name, text):
    lines = text.rstrip("\n").split("\n")
    check(name, lines[0].startswith("usage: qvn ") and lines[1] == "", repr(lines[:2]))
    sections = [l for l in lines if l and not l.startswith(" ") and l.endswith(":")]
    check(name, "options:" in sections, repr(sections))
    section, rows = None, {}
    for i, line in enumerate(lines[2:], 2):
        if line in sections:
            section = line
            continue
        if not line.startswith(" "):
            section = None  # the closing paragraph
        check(name, len(line) <= 80, f"too wide: {line!r}")
        if section is None or not line or re.fullmatch(r"  \{[^ ]+\}", line):
            continue
        if re.match(r" {2,4}[^ ]", line):
            m = re.match(r" {2,4}(\S.*?)(?: {2,}(\S.*))?$", line)
            if m.group(2) is None:
                check(name, re.match(r" {24}\S", lines[i + 1] or "") is not None, f"no text under {line!r}")
            else:
                check(name, line.index(m.group(2)) == 24, f"text not at column 24: {line!r}")
            rows[m.group(1)] = section
        else:
            check(name, re.match(r" {24}\S", line) is not None or section != "options:", f"stray line {line!r}")
    check(name, rows.get("-h, --help") == "options:", repr(rows))
    return rows


_, main_help, _ = run(["--help"])
_, share_help, _ = run(["share", "--help"])
_, download_help, _ = run(["download", "--help"])
help_layout("main help", main_help)
share_rows = help_layout("share help", share_help)
download_rows = help_layout("download help", download_help)
check("share help", share_help.startswith("usage: qvn share [-h] [options] [FILE_OR_FOLDER]\n\n"
                                          "Share a file (default command)\n"), share_help[:120])
check("share help", {"FILE_OR_FOLDER", "--port PORT", "--e2ee", "--log-level LEVEL_OR_FILE"} <= set(share_rows),
      repr(share_rows))
check("download help", {"URL", "-o PATH, --output PATH", "--resume"} <= set(download_rows), repr(download_rows))
row = "  -h, --help            show this help message and exit\n"
check("help rows alike", all(row in t for t in (main_help, share_help, download_help)), row)

# Without the account addon the version report never needs the HTTP client, so libcurl stays unloaded
# (it dominates start-up); with it, the report asks the service for its version.
_, _, stderr = run(["--version"], {"LD_DEBUG": "files", "DISABLE_ADDONS": "Features"})
check("version without libcurl", "calling init:" in stderr and "libcurl" not in stderr,
      [l for l in stderr.splitlines() if "libcurl" in l][:3])

# Disabling addons changes what the report lists; all disabled reads "No addons available".
_, stdout, _ = run(["--version"], {"DISABLE_ADDONS": "GUI, ,Tunnels"})
check("DISABLE_ADDONS", "  Tunnels" not in stdout and "  GUI" not in stdout and "  Upload" in stdout, stdout)
_, stdout, _ = run(["--version"], {"DISABLE_ADDONS": "API,Features,Upload,Tunnels,GUI"})
check("DISABLE_ADDONS all", "No addons available\n" in stdout, stdout)

# An unusable chunk size refuses to start, with a message and status 1.
code, stdout, stderr = run(["--version"], {"TRANSFER_CHUNK_SIZE": "12.5"})
check("TRANSFER_CHUNK_SIZE", code == 1 and "TRANSFER_CHUNK_SIZE" in stderr and "Quorvane v" not in stdout,
      f"{code} {stdout!r} {stderr!r}")

# A logging configuration file that is not JSON: the two fallback lines, then WARNING.
bad_config = os.path.join(WORK, "logging.json")
with open(bad_config, "w") as f:
    f.write("{not json")
code, stdout, stderr = run(["--log-level", bad_config, "--version"])
check("bad logging file", code == 0, f"{code} {stderr!r}")
check("bad logging file", stderr.startswith(f"Failed to load logging config from {bad_config}: "), stderr)
check("bad logging file", "Falling back to default logging level configuration\n" in stderr, stderr)
check("bad logging file", "Failed to load logging config" not in stdout, stdout)
check("bad logging file", f"Invalid logging level '{bad_config}', using WARNING as default" in stderr, stderr)

# A requested port that is busy: the error block, status 1, before any tunnel.
busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen()
port = busy.getsockname()[1]
code, stdout, stderr = run([FILE, "--port", str(port)])
check("busy port", code == 1, f"{code} {stdout!r}")
check("busy port", stderr.startswith(f"Oops, something went wrong: Port {port} is already in use or not available\n"),
      stderr)
check("busy port", "Oops" not in stdout, stdout)
check("busy port", "Establishing tunnel connection" not in stdout, stdout)
busy.close()

# A link as first argument runs the download command; a failing download is reported with status 1.
refused = socket.socket()
refused.bind(("127.0.0.1", 0))
dead_port = refused.getsockname()[1]
refused.close()
code, stdout, stderr = run([f"http://127.0.0.1:{dead_port}/abcdefgh"])
check("download refused", code == 1, f"{code} {stdout!r}")
check("download refused", stderr.startswith("Oops, something went wrong: Download failed: "), stderr)
check("download refused", "Oops" not in stdout, stdout)


# Ctrl+C while the downloader waits on a server that never answers: prompt exit line and status 130
# (an interrupted download is a failed one, also when a second Ctrl+C cuts the clean-up short).
def silent_server():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen()
    held = []

    def accept():
        while True:
            try:
                c, _ = s.accept()
            except OSError:
                return
            held.append(c)

    threading.Thread(target=accept, daemon=True).start()
    return s, held


def interrupt_case(name, args, signals, status=0):
    env = dict(BASE_ENV)
    p = subprocess.Popen([QVN] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=WORK)
    time.sleep(1.5)
    started = time.monotonic()
    for _ in range(signals):
        p.send_signal(signal.SIGINT)
    try:
        stdout, stderr = p.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()
        stdout, stderr = p.communicate()
        check(name, False, f"did not end after SIGINT: {stdout!r} {stderr!r}")
        return
    check(name, p.returncode == status, f"status {p.returncode} {stdout!r} {stderr!r}")
    if signals == 1:
        check(name, "\nExiting on user request (Ctrl+C)...\n" in stdout, repr(stdout))
    return time.monotonic() - started


server, held = silent_server()
interrupt_case("Ctrl+C during download", [f"http://127.0.0.1:{server.getsockname()[1]}/abcdefgh"], 1, 130)
interrupt_case("two Ctrl+C during download", [f"http://127.0.0.1:{server.getsockname()[1]}/abcdefgh"], 2, 130)
server.close()

qvnlab.report(failures, f"cli_cases: {len(CASES)} table cases and the extra checks passed")
