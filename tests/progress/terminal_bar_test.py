#!/usr/bin/python3
"""The sender's progress bar as a terminal shows it: the share host runs on a pseudo-terminal of a
given width, curl downloads from it at a pace the test sets, and the test reads what was drawn.

Usage: terminal_bar_test.py <qvn_server_host binary>
"""
import fcntl
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import qvnlab  # noqa: E402

HOST_BIN = sys.argv[1]
UID = "AbC123xy"
SIZE = 24 * 1024 * 1024
lab = qvnlab.Lab("terminal_bar_test", "qvn-bar-")
WORK = lab.work
check = lab.check


def set_width(fd, columns):
    fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 40, columns, 0, 0))


class TerminalHost:
    """qvn_server_host --cli with a pseudo-terminal as its standard output and error."""

    def __init__(self, columns):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execv(HOST_BIN, [HOST_BIN, "--dir", WORK, "--file", "big.bin", "--uid", UID, "--cli"])
        set_width(self.fd, columns)
        self.raw = b""
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()
        m = self.wait_for(rb"PORT (\d+)")
        self.port = int(m.group(1))

    def _read(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except OSError:
                return
            if not data:
                return
            with self.lock:
                self.raw += data

    def text(self):
        with self.lock:
            return self.raw

    def wait_for(self, pattern, seconds=20, start=0):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            m = re.compile(pattern).search(self.text(), start)
            if m:
                return m
            time.sleep(0.02)
        raise AssertionError(f"{pattern!r} never appeared: {self.text()!r}")

    def stop(self):
        os.kill(self.pid, signal.SIGTERM)
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def columns(text):
    return len(text)


def frames(section):
    """The frames of one bar: the texts between carriage returns, without the erase-to-end."""
    return [f.replace("\x1b[K", "") for f in section.split("\r") if f.replace("\x1b[K", "")]


def download(host, stop_at, on_frames=None):
    """curl fetches the item; its output is read in small steps up to stop_at bytes."""
    curl = subprocess.Popen(["curl", "-s", f"http://127.0.0.1:{host.port}/{UID}/download"], stdout=subprocess.PIPE)
    got = 0
    while got < stop_at:
        piece = curl.stdout.read1(65536)
        if not piece:
            break
        got += len(piece)
        if on_frames:
            on_frames()
        time.sleep(0.003)
    if got < SIZE:
        curl.kill()
    curl.wait()
    curl.stdout.close()
    return got


with open(os.path.join(WORK, "big.bin"), "wb") as f:
    f.write(os.urandom(SIZE))

# 1. An 80-column terminal widened to 130 mid-way, a download that completes: every frame fits the
#    width it was drawn for, frames replace each other on one line, the last one is 100 %.
host = TerminalHost(80)
try:
    resized_at = None

    def widen_after_two_frames():
        global resized_at
        text = host.text()
        start = text.find(b"Downloading by user\r\n")
        if resized_at is None and start >= 0 and text[start:].count(b"\r") >= 3:
            resized_at = len(text)
            set_width(host.fd, 130)

    got = download(host, SIZE, widen_after_two_frames)
    check("complete download", got == SIZE, f"{got} bytes")
    begin = host.wait_for(rb"Downloading by user\r\n").end()
    end = host.wait_for(rb"File sending is complete", start=begin).start()
    check("resized mid-way", resized_at is not None, "the bar drew fewer than two frames")
    section = host.text()[begin:end].decode()
    bar, _, after = section.partition("\n")
    check("in place", after.strip("\r\n") == "", repr(section[-400:]))
    shown = frames(bar)
    check("frames", len(shown) >= 3, repr(shown))
    narrow = frames(host.text()[begin:resized_at].decode()) if resized_at else []
    for frame in shown:
        check("fits 130", columns(frame) <= 129 and frame.startswith("Progress: "), repr(frame))
    for frame in narrow:
        check("fits 80", columns(frame) <= 79, repr(frame))
    check("fills 80", any(columns(f) == 79 for f in narrow), repr(narrow))
    check("final frame", shown and columns(shown[-1]) == 129 and shown[-1].startswith("Progress: 100%|"),
          repr(shown[-1:]))
finally:
    host.stop()

# 2. A 130-column terminal and a recipient that stops at a third: the bar stays where it was, and
#    the cut is said on a line of its own.
host = TerminalHost(130)
try:
    got = download(host, SIZE // 3)
    begin = host.wait_for(rb"Downloading by user\r\n").end()
    check("cut download", got < SIZE, f"{got} bytes")
    try:
        cut = host.wait_for(rb"Transfer cut at ([\d.]+)M of 25\.2M\r\n", start=begin)
    except AssertionError as error:
        cut = None
        check("cut line", False, str(error)[-300:])
    section = host.text()[begin:cut.start() if cut else None].decode()
    bar, _, after = section.partition("\n")
    shown = frames(bar)
    check("cut frames", shown and all(columns(f) <= 129 for f in shown), repr(shown))
    check("cut not complete", shown and not shown[-1].startswith("Progress: 100%"), repr(shown[-1:]))
    check("cut not complete", "File sending is complete" not in host.text().decode(), repr(host.text()[-300:]))
    check("cut size", cut and float(cut.group(1)) < 25.2, cut and cut.group(0))
finally:
    host.stop()

lab.finish()
