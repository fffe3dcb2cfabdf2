"""The server frame seen from outside: start-up and shutdown, the framework's own answers,
routing rules, the outer steps (request log, CORS) and the security headers."""

import re
import socket
import threading
import time

import psycopg2
import pytest
import requests

from conftest import JWT_SECRET, free_port, sql, token_for

SECURITY_HEADERS = {
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "X-XSS-Protection": "1; mode=block",
    "Referrer-Policy": "strict-origin-when-cross-origin",
    "Permissions-Policy": "geolocation=(), microphone=(), camera=()",
}


def raw_request(port, data, read_timeout=5):
    """Sends raw bytes and returns everything the server answers until it closes or pauses."""
    with socket.create_connection(("127.0.0.1", port), timeout=read_timeout) as s:
        s.sendall(data)
        chunks = []
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        except socket.timeout:
            pass
        return b"".join(chunks)


def status_of(raw):
    return int(raw.split(b" ", 2)[1])


def test_health(server):
    r = server.get("/health")
    assert r.status_code == 200
    body = r.json()
    assert list(r.text.split('"')[1::4]) == ["service", "status", "timestamp", "version"]
    assert body["service"] == "kelvra" and body["status"] == "healthy"
    assert body["version"] == "0.2.0"
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",
                        body["timestamp"])
    assert r.headers["Content-Type"] == "application/json"
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert r.headers["Vary"] == "Origin"
    assert "X-Frame-Options" not in r.headers
    assert "Server" not in r.headers and "Date" in r.headers

    head = server.request("HEAD", "/health")
    assert head.status_code == 200 and head.content == b""
    # the timestamp's length varies (trailing zeros of the fraction are dropped)
    assert abs(int(head.headers["Content-Length"]) - int(r.headers["Content-Length"])) <= 9
    assert head.headers["Content-Type"] == "application/json"


@pytest.mark.parametrize("method,path,status,allow,body", [
    ("POST", "/health", 405, "GET, HEAD", "Method Not Allowed"),
    ("GET", "/v1/traces", 405, "POST", "Method Not Allowed"),
    ("GET", "/nope", 404, None, "Cannot GET /nope"),
    ("GET", "/a&b", 404, None, "Cannot GET /a&amp;b"),
    ("DELETE", "/x<y>'\"", 404, None, "Cannot DELETE /x&lt;y&gt;&#39;&#34;"),
])
def test_routing_errors_are_plain_text(server, method, path, status, allow, body):
    raw = raw_request(server.port, f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                      "\r\n".encode())
    head, _, payload = raw.partition(b"\r\n\r\n")
    assert status_of(raw) == status
    assert payload.decode() == body
    headers = head.decode()
    assert "Content-Type: text/plain; charset=utf-8" in headers
    assert "X-Frame-Options: DENY" in headers
    if allow:
        assert f"Allow: {allow}\r\n" in headers + "\r\n"


def test_path_matching_ignores_case_and_trailing_slashes(server):
    assert server.get("/HEALTH//").status_code == 200
    assert server.get("/api/v1/missing").status_code == 401


def test_options_is_answered_by_cors(server):
    r = server.request("OPTIONS", "/anything/at/all")
    assert r.status_code == 204 and r.content == b""
    assert r.headers["Access-Control-Allow-Origin"] == "*"
    assert r.headers["Access-Control-Allow-Methods"] == "GET,POST,HEAD,PUT,DELETE,PATCH"
    assert r.headers["Access-Control-Allow-Headers"] == "Origin,Content-Type,Accept,Authorization"
    assert r.headers["Vary"] == "Origin, Access-Control-Request-Method, Access-Control-Request-Headers"
    assert "X-Frame-Options" not in r.headers


def test_security_headers(server):
    r = server.get("/nope")
    for name, value in SECURITY_HEADERS.items():
        assert r.headers[name] == value
    assert r.headers["Content-Security-Policy"].startswith("default-src 'self'; script-src")
    assert "Strict-Transport-Security" not in r.headers


@pytest.mark.parametrize("headers,hsts", [
    ([("X-Forwarded-Proto", "https")], True),
    ([("X-Forwarded-Proto", "https, http")], True),
    ([("X-Forwarded-Proto", "HTTPS")], False),
    ([("X-Forwarded-Ssl", "on")], True),
    ([("X-Forwarded-Proto", "https"), ("X-Url-Scheme", "http")], False),
])
def test_strict_transport_security_follows_forwarded_protocol(server, headers, hsts):
    lines = "".join(f"{k}: {v}\r\n" for k, v in headers)
    raw = raw_request(server.port, f"GET /nope HTTP/1.1\r\nHost: x\r\n{lines}Connection: close"
                      "\r\n\r\n".encode())
    assert (b"Strict-Transport-Security: max-age=31536000; includeSubDomains; preload" in raw) \
        == hsts


@pytest.mark.parametrize("request_bytes,status,body", [
    (b"PROPFIND / HTTP/1.1\r\nHost: x\r\n\r\n", 400, b"Invalid http method"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 5000 + b"\r\n\r\n", 431,
     b"Request Header Fields Too Large"),
    (b"POST /api/v1/metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 52428801\r\n\r\n", 413,
     b"Request Entity Too Large"),
    (b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: nope\r\n\r\n", 400, None),
    (b"\x00\x01garbage\r\n\r\n", 400, None),
])
def test_framework_answers(server, request_bytes, status, body):
    raw = raw_request(server.port, request_bytes)
    assert status_of(raw) == status
    head, _, payload = raw.partition(b"\r\n\r\n")
    assert b"Content-Type: text/plain; charset=utf-8" in head
    if body is not None:
        assert payload == body
    assert server.get("/health").status_code == 200


def test_framework_answers_are_not_logged(server):
    raw_request(server.port, b"PROPFIND /propfind-marker HTTP/1.1\r\nHost: x\r\n\r\n", 1)
    assert "/propfind-marker" not in server.stdout()


def test_body_limit_is_inclusive(server):
    body = b"x" * 52428800
    r = server.post("/nope", data=body, headers={"Content-Type": "text/plain"})
    assert r.status_code == 404
    raw = raw_request(server.port, b"POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 52428801"
                      b"\r\n\r\n" + b"x" * 1024)
    assert status_of(raw) == 413


def test_truncated_and_slow_requests_do_not_stop_the_server(server):
    for data in (b"POST /api/v1/metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{",
                 b"GET /health HTTP/1.1\r\nHo", b"", b"\r\n\r\n\r\n"):
        with socket.create_connection(("127.0.0.1", server.port)) as s:
            s.sendall(data)
    assert server.get("/health").status_code == 200


def test_request_log_lines(server):
    server.get("/health?x=1")
    server.get("/log-marker-404")
    time.sleep(0.2)
    out = server.stdout()
    assert "\x1b[" not in out
    line_re = r"\d\d:\d\d:\d\d (\d{3}) (\S+) (\S+) +\S+\n"
    lines = re.findall(line_re, out)
    assert ("200", "GET", "/health") in lines
    assert ("404", "GET", "/log-marker-404") in lines
    for line in out.splitlines():
        if "/log-marker-404" in line:
            latency = line.split("/log-marker-404 ", 1)[1]
            assert len(latency) == 13 and latency.strip().endswith("s")


def test_schema_is_created_once_and_idempotently(server, db, start_server, database_url):
    tables = {r[0] for r in sql(db, "SELECT tablename FROM pg_tables WHERE schemaname='public'")}
    assert tables == {"metrics", "logs", "spans", "agents", "alerts", "users", "api_keys",
                      "login_attempts"}
    indexes = {r[0] for r in sql(db, "SELECT indexname FROM pg_indexes WHERE indexname LIKE 'idx_%%'")}
    base = {"idx_metrics_timestamp", "idx_metrics_service_name", "idx_logs_timestamp",
            "idx_logs_service", "idx_spans_trace_id", "idx_spans_service", "idx_users_email",
            "idx_api_keys_hash"}
    # The indexes built in the background once the server listens come on top, and only those.
    background = {"idx_spans_start_time", "idx_spans_service_start_time",
                  "idx_metrics_service_name_timestamp", "idx_logs_service_timestamp",
                  "idx_logs_host_timestamp", "idx_logs_trace_id", "idx_logs_message_trgm"}
    assert base <= indexes <= base | background
    assert "✓ Connected to PostgreSQL" in server.stderr()
    assert "✓ Database schema initialized" in server.stderr()
    second = start_server({"DATABASE_URL": database_url, "JWT_SECRET": JWT_SECRET})
    assert "✓ Database schema initialized" in second.stderr()
    assert second.stop() == 0


def test_log_lines_carry_date_and_time(server):
    first = server.stderr().splitlines()[0]
    assert re.match(r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", first)


@pytest.mark.parametrize("down,reason", [
    (f"postgres://kelvra@127.0.0.1:{free_port()}/kelvra?sslmode=disable", "127.0.0.1"),
    # libpq cannot parse it: as unavailable as a database that does not answer
    ("not a url ===", 'missing "=" after "not" in connection info string'),
])
def test_database_down_at_start(start_server, down, reason):
    srv = start_server({"DATABASE_URL": down, "JWT_SECRET": JWT_SECRET})
    line = next(l for l in srv.stderr().splitlines() if "⚠ Database not available: " in l)
    assert reason in line, line
    assert srv.get("/health").json()["status"] == "healthy"
    r = srv.get("/api/v1/logs", headers={"Authorization": "Bearer " + token_for()})
    assert r.status_code == 500 and reason in r.json()["error"], r.text
    assert srv.stop() == 0


@pytest.mark.parametrize("env,message", [
    ({"JWT_SECRET": ""}, "JWT_SECRET"),
    ({"JWT_SECRET": JWT_SECRET, "PORT": "abc"}, "failed to listen: "),
    # beyond 16 bits: not cut to 4464, nor 0 (any free port)
    ({"JWT_SECRET": JWT_SECRET, "PORT": "70000"}, "failed to listen: "),
    ({"JWT_SECRET": JWT_SECRET, "PORT": "65536"}, "failed to listen: "),
])
def test_fatal_start_up_errors(start_server, database_url, env, message):
    srv = start_server({"DATABASE_URL": database_url, **env}, wait=False)
    assert srv.wait_exit() == 1
    assert message in srv.stderr()


def test_port_in_use_is_fatal(server, start_server, database_url):
    srv = start_server({"DATABASE_URL": database_url, "JWT_SECRET": JWT_SECRET,
                        "PORT": str(server.port)}, wait=False)
    assert srv.wait_exit() == 1
    assert "failed to listen: " in srv.stderr()


def test_sigterm_shuts_down_cleanly(start_server, database_url):
    srv = start_server({"DATABASE_URL": database_url, "JWT_SECRET": JWT_SECRET})
    idle = socket.create_connection(("127.0.0.1", srv.port))
    idle.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
    idle.recv(4096)
    started = time.time()
    assert srv.stop() == 0
    assert time.time() - started < 10
    assert "🛑 Shutting down server..." in srv.stderr()
    assert idle.recv(4096) == b""
    idle.close()


def test_shutdown_lets_requests_in_flight_finish(start_server, database_url):
    srv = start_server({"DATABASE_URL": database_url, "JWT_SECRET": JWT_SECRET})
    r = srv.post("/api/v1/auth/register",
                 json={"email": "drain@example.com", "password": "secret-pw"})
    token = r.json()["token"] if r.status_code == 201 else srv.post(
        "/api/v1/auth/login", json={"email": "drain@example.com", "password": "secret-pw"}
    ).json()["token"]
    batch = {"metrics": [{"service": "drain", "host": "h", "name": "m", "value": i,
                          "timestamp": "2026-01-01T00:00:00Z"} for i in range(30000)]}
    answers = []

    def send():
        answers.append(requests.post(srv.url + "/api/v1/metrics", json=batch, timeout=60,
                                     headers={"Authorization": "Bearer " + token}))

    sender = threading.Thread(target=send)
    sender.start()
    time.sleep(0.3)  # the batch is being read or written when the signal arrives
    srv.proc.send_signal(15)
    sender.join()
    assert srv.stop() == 0
    assert answers[0].status_code == 200 and answers[0].json()["count"] == 30000
    conn = psycopg2.connect(database_url)
    count = sql(conn, "SELECT COUNT(*) FROM metrics WHERE service = 'drain'")[0][0]
    conn.close()
    assert count == 30000
    with pytest.raises(requests.ConnectionError):
        requests.get(srv.url + "/health", timeout=2)
