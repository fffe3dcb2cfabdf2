"""Request bodies seen from outside: the credential is checked from the request head before
the body is read, and all bodies together stay within the memory budget (MAX_BODY_MEMORY)."""

import os
import socket
import sys
import threading
import time

import pytest

from conftest import JWT_SECRET, token_for

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
import flood_client  # noqa: E402

PATH = "/api/v1/ingest/metrics"
SAMPLE = (b'{"metrics":[{"timestamp":"2024-05-06T07:08:09Z","service":"flood","host":"h1",'
          b'"name":"flood.bytes","value":1,"metric_type":"gauge"}]}')


def request_head(length, *lines):
    text = f"POST {PATH} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" \
           f"Content-Length: {length}\r\n" + "".join(line + "\r\n" for line in lines) + "\r\n"
    return text.encode()


def read_answer(sock, timeout=5):
    """The first response on `sock`: (status, headers with lower-case names, body)."""
    sock.settimeout(timeout)
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    headers = dict((k.lower(), v) for k, _, v in (line.partition(": ") for line in lines[1:]))
    while len(body) < int(headers.get("content-length", 0)):
        body += sock.recv(65536)
    return int(lines[0].split(" ")[1]), headers, body


def closed_soon(sock, timeout=3):
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except socket.timeout:
        return False


@pytest.mark.parametrize("credential,message", [
    (None, "Missing Authorization header"),
    ("Bearer kelvra_short", "Invalid API key format"),
    ("Bearer kelvra_" + "0" * 64, "Invalid API key"),
    ("Bearer " + token_for()[:-4] + "AAAA",
     "invalid token: token signature is invalid: signature is invalid"),
])
@pytest.mark.parametrize("expect_continue", [False, True])
def test_refused_credential_is_answered_before_the_body_is_sent(server, credential, message,
                                                                expect_continue):
    lines = [f"Authorization: {credential}"] if credential else []
    if expect_continue:
        lines.append("Expect: 100-continue")
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(request_head(50 * 1024 * 1024, *lines))  # the head alone, no body byte
        status, headers, body = read_answer(s)
        assert status == 401  # not 100 Continue
        assert body == ('{"error":"Unauthorized","message":"%s"}' % message).encode()
        assert headers["connection"] == "close"
        assert headers["access-control-allow-origin"] == "*"
        assert headers["x-frame-options"] == "DENY"
        assert closed_soon(s)
    time.sleep(0.2)
    assert f"401 POST {PATH}" in server.stdout()


def test_accepted_credential_reads_the_body(server):
    body = SAMPLE + b" " * 100000
    with socket.create_connection(("127.0.0.1", server.port)) as s:
        s.sendall(request_head(len(body), "Authorization: Bearer " + token_for(),
                               "Expect: 100-continue"))
        assert read_answer(s)[0] == 100
        s.sendall(body)
        status, headers, answer = read_answer(s)
        assert (status, answer) == (200, b'{"count":1,"status":"received"}')
        assert "connection" not in headers
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
        assert read_answer(s)[0] == 200


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def test_flood_of_bodies_stays_within_the_budget(start_server, database_url):
    budget_mb = 64
    # AddressSanitizer keeps freed blocks in quarantine (256 MB by default), which would hide
    # the bound being checked here.
    asan = os.environ.get("ASAN_OPTIONS", "")
    srv = start_server({"DATABASE_URL": database_url, "JWT_SECRET": JWT_SECRET,
                        "MAX_BODY_MEMORY": str(budget_mb << 20),
                        "ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=4"})
    body = SAMPLE + b" " * ((16 << 20) - len(SAMPLE))
    connections = 24  # 384 MB of bodies, with their decoding copies twice that
    before = rss_mb(srv.proc.pid)
    peak = [before]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_mb(srv.proc.pid))
            stop.wait(0.01)

    sampler = threading.Thread(target=sample)
    sampler.start()
    try:
        answers = flood_client.post_all(
            srv.port, request_head(len(body), "Authorization: Bearer " + token_for()), body,
            connections, 120)
    finally:
        stop.set()
        sampler.join()
    statuses = [status for status, _ in answers]
    assert all(status in (200, 503) for status in statuses), statuses
    assert 200 in statuses
    # Bodies and decoding copies within the budget, plus what the server itself grows by.
    assert peak[0] - before < budget_mb + 100, (before, peak[0])
    assert srv.get("/health").status_code == 200


@pytest.mark.parametrize("value", ["abc", "0", "-5", "12MB"])
def test_invalid_body_memory_setting_is_fatal(start_server, database_url, value):
    srv = start_server({"DATABASE_URL": database_url, "JWT_SECRET": JWT_SECRET,
                        "MAX_BODY_MEMORY": value}, wait=False)
    assert srv.wait_exit() == 1
    assert "MAX_BODY_MEMORY must be a positive number of bytes" in srv.stderr()
