"""A load client for many large POSTs at once: each request on its own connection to
127.0.0.1, all driven from one thread with non-blocking sockets, reading while sending (a
server may answer before the body is through, and then stop reading it).

post_all() runs one batch in this process; post_all_split() spreads the connections over
several processes, for more sending throughput than one Python thread has."""

import multiprocessing
import selectors
import socket
import time

SEND_CHUNK = 1 << 20


class Exchange:
    def __init__(self, sock, data):
        self.sock = sock
        self.data = data  # memoryview of head + the part of the body to send
        self.sent = 0
        self.received = b""
        self.status = 0
        self.seconds = None


def final_status(received):
    """The status of the first response in `received` that is not 100 Continue, or 0."""
    while True:
        end = received.find(b"\r\n\r\n")
        if end < 0:
            return 0
        status = int(received.split(b" ", 2)[1])
        if status != 100:
            return status
        received = received[end + 4:]


def post_all(port, head, body, count, seconds, send_bytes=None):
    """Sends head + body[:send_bytes] on `count` connections at once; returns one
    (status, seconds to the answer) per connection, status 0 when the server answered
    nothing before `seconds` passed or closed without an answer."""
    payload = bytes(head) + bytes(body[:send_bytes] if send_bytes is not None else body)
    view = memoryview(payload)
    selector = selectors.DefaultSelector()
    exchanges = []
    start = time.monotonic()
    for _ in range(count):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        exchange = Exchange(sock, view)
        exchanges.append(exchange)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, exchange)
    open_count = count
    deadline = start + seconds
    while open_count and time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.1):
            ex = key.data
            done = False
            try:
                if events & selectors.EVENT_READ:
                    chunk = ex.sock.recv(65536)
                    if not chunk:
                        done = True
                    ex.received += chunk
                    ex.status = final_status(ex.received)
                    if ex.status:
                        ex.seconds = time.monotonic() - start
                        done = True
                if not done and events & selectors.EVENT_WRITE:
                    ex.sent += ex.sock.send(ex.data[ex.sent:ex.sent + SEND_CHUNK])
                    if ex.sent == len(ex.data):
                        selector.modify(ex.sock, selectors.EVENT_READ, ex)
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                done = True
            if done:
                selector.unregister(ex.sock)
                ex.sock.close()
                open_count -= 1
    for ex in exchanges:
        if ex.sock.fileno() >= 0:
            selector.unregister(ex.sock)
            ex.sock.close()
    selector.close()
    return [(ex.status, ex.seconds) for ex in exchanges]


_shared = {}


def _post_share(args):
    port, count, seconds, send_bytes = args
    return post_all(port, _shared["head"], _shared["body"], count, seconds, send_bytes)


def post_all_split(port, head, body, count, seconds, send_bytes=None, processes=4):
    """post_all over `processes` processes sharing the `count` connections (the body reaches
    them by fork, not through a pipe)."""
    shares = [count // processes + (1 if i < count % processes else 0) for i in range(processes)]
    jobs = [(port, share, seconds, send_bytes) for share in shares if share]
    _shared.update(head=head, body=body)
    try:
        with multiprocessing.get_context("fork").Pool(len(jobs)) as pool:
            return [answer for part in pool.map(_post_share, jobs) for answer in part]
    finally:
        _shared.clear()
