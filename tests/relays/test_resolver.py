"""A small DNS server for tests: answers A queries for the names it is given (a name and all its
subdomains) with one IPv4 address each, after that name's delay, and says no to everything else.

    resolver = TestResolver({"r1.test": ("127.0.0.11", 0), "far.test": ("127.0.0.12", 0.3)})
    resolver.start()   # on 127.0.0.1:53; point /etc/resolv.conf at it (see netns.py)
"""
import socket
import struct
import threading


class TestResolver:
    def __init__(self, names, host="127.0.0.1", port=53):
        self.names = {k.lower(): v for k, v in names.items()}
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.lock = threading.Lock()

    def start(self):
        threading.Thread(target=self._serve, daemon=True).start()

    def lookup(self, name):
        name = name.lower().rstrip(".")
        for domain, answer in self.names.items():
            if name == domain or name.endswith("." + domain):
                return answer
        return None

    def _serve(self):
        while True:
            try:
                query, peer = self.sock.recvfrom(4096)
            except OSError:
                return
            try:
                self._answer(query, peer)
            except (IndexError, struct.error, UnicodeDecodeError):
                continue

    def _answer(self, query, peer):
        ident, _flags, qdcount = struct.unpack("!HHH", query[:6])
        if qdcount != 1:
            return
        labels, at = [], 12
        while query[at]:
            length = query[at]
            labels.append(query[at + 1:at + 1 + length].decode("ascii"))
            at += 1 + length
        qtype, _qclass = struct.unpack("!HH", query[at + 1:at + 5])
        question = query[12:at + 5]
        found = self.lookup(".".join(labels))
        answers = b""
        rcode = 3  # no such name
        delay = 0
        if found:
            address, delay = found
            rcode = 0
            if qtype == 1:  # A; any other type: the name exists but has no such record
                answers = b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 5, 4) + socket.inet_aton(address)
        header = struct.pack("!HHHHHH", ident, 0x8180 | rcode, 1, 1 if answers else 0, 0, 0)
        reply = header + question + answers
        if delay:
            threading.Timer(delay, self._send, (reply, peer)).start()
        else:
            self._send(reply, peer)

    def _send(self, reply, peer):
        with self.lock:
            self.sock.sendto(reply, peer)
