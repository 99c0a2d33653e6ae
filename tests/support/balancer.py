"""A loopback TCP balancer for tests of several service instances behind one address: it accepts on
127.0.0.1 and hands each new connection to the next backend in turn, skipping a backend that
refuses the connection (as a balancer with health checks stops sending to a dead node). Bytes are
copied as they come; nothing of HTTP is parsed, so a backend that dies mid-request leaves its client
with a cut connection, as it would behind a real balancer.

`with Balancer([addr_a, addr_b]) as lb: lb.url; lb.counts` -- counts[i] is how many connections
backend i has taken. set_backend(i, addr) points slot i at another address (a restarted instance).
"""
import socket
import threading

BUFFER = 1 << 20


class Balancer:
    def __init__(self, backends):
        self.backends = list(backends)  # (host, port) pairs
        self.counts = [0] * len(self.backends)
        self.lock = threading.Lock()
        self.turn = 0
        self.listener = socket.create_server(("127.0.0.1", 0), backlog=128)
        self.port = self.listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.closed = False
        self.open = set()  # sockets of live connections, closed on stop
        self.ended = []  # (backend index, bytes to it, bytes from it) of every connection that ended
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.closed = True
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        self.thread.join(10)
        with self.lock:
            for s in list(self.open):
                s.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def set_backend(self, index, address):
        with self.lock:
            self.backends[index] = address

    def _candidates(self):
        """The backends in the order this connection tries them: the next in turn first."""
        with self.lock:
            n = len(self.backends)
            first = self.turn
            self.turn = (self.turn + 1) % n
            return [((first + k) % n, self.backends[(first + k) % n]) for k in range(n)]

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        backend = None
        for index, address in self._candidates():
            try:
                backend = socket.create_connection(address, timeout=10)
            except OSError:
                continue
            backend.settimeout(None)
            with self.lock:
                self.counts[index] += 1
            break
        if backend is None:
            client.close()
            return
        with self.lock:
            self.open.update((client, backend))
        sent = [0, 0]
        up = threading.Thread(target=self._pump, args=(client, backend, sent, 0), daemon=True)
        up.start()
        self._pump(backend, client, sent, 1)
        up.join()
        with self.lock:
            self.open.difference_update((client, backend))
            self.ended.append((index, *sent))
        client.close()
        backend.close()

    @staticmethod
    def _pump(source, target, sent, way):
        """Copies source to target; at the end of source, half-closes target. A failure on either side
        cuts both (the other pump then ends too)."""
        try:
            while True:
                data = source.recv(BUFFER)
                if not data:
                    target.shutdown(socket.SHUT_WR)
                    return
                target.sendall(data)
                sent[way] += len(data)
        except OSError:
            for s in (source, target):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
