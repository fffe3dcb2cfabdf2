"""Fixtures for the end-to-end suites: a fresh database per test file, the real server
binary started against it, and clients for HTTP and SQL.

Each test file runs in its own pytest process (CTest starts one per file), so the
session-scoped fixtures below belong to one file."""

import json
from datetime import datetime
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import uuid
from urllib.parse import urlsplit, urlunsplit

import jwt
import psycopg2
import pytest
import requests

SERVER_BIN = os.environ.get("KELVRA_SERVER_BIN", os.path.join(
    os.path.dirname(__file__), "..", "..", "build-test", "kelvra-server"))
JWT_SECRET = "e2e-test-secret-of-some-length"
SANITIZER_MARKERS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def with_database(url, name):
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc, "/" + name, parts.query, parts.fragment))


class ServerProcess:
    """One running kelvra-server with its output captured to files."""

    def __init__(self, env, port):
        self.port = port
        self.url = f"http://127.0.0.1:{port}"
        self.stdout_file = tempfile.NamedTemporaryFile(prefix="kelvra-out-", delete=False)
        self.stderr_file = tempfile.NamedTemporaryFile(prefix="kelvra-err-", delete=False)
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("DATABASE_URL", "JWT_SECRET", "PORT", "ADMIN_PASSWORD")}
        full_env.update(env)
        self.proc = subprocess.Popen([SERVER_BIN], env=full_env, stdin=subprocess.DEVNULL,
                                     stdout=self.stdout_file, stderr=self.stderr_file)
        self.session = requests.Session()

    def wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"server exited with {self.proc.returncode}:\n{self.stderr()}")
            try:
                if requests.get(self.url + "/health", timeout=1).status_code == 200:
                    return self
            except requests.RequestException:
                pass
            time.sleep(0.05)
        raise AssertionError("server did not become ready:\n" + self.stderr())

    def wait_exit(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stderr(self):
        with open(self.stderr_file.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stdout(self):
        with open(self.stdout_file.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def request(self, method, path, **kwargs):
        kwargs.setdefault("timeout", 30)
        return self.session.request(method, self.url + path, **kwargs)

    def get(self, path, **kwargs):
        return self.request("GET", path, **kwargs)

    def post(self, path, **kwargs):
        return self.request("POST", path, **kwargs)

    def stop(self, sig=signal.SIGTERM, timeout=60):
        """Stops the server and checks that it shut down cleanly and sanitizer-clean."""
        self.session.close()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        code = self.proc.wait(timeout=timeout)
        err = self.stderr()
        for marker in SANITIZER_MARKERS:
            assert marker not in err, err
        return code

    def close_files(self):
        for f in (self.stdout_file, self.stderr_file):
            f.close()
            try:
                os.unlink(f.name)
            except OSError:
                pass


@pytest.fixture(scope="session")
def pg_url():
    url = os.environ.get("KELVRA_TEST_DATABASE_URL")
    if not url:
        pytest.fail("KELVRA_TEST_DATABASE_URL is not set: run the tests through scripts/test")
    return url


def create_database(pg_url, prefix="kelvra_e2e_"):
    """Creates an empty database on the test cluster; returns its name and URL."""
    name = prefix + uuid.uuid4().hex[:12]
    admin = psycopg2.connect(pg_url)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute(f'CREATE DATABASE "{name}"')
    admin.close()
    return name, with_database(pg_url, name)


def drop_database(pg_url, name):
    admin = psycopg2.connect(pg_url)
    admin.autocommit = True
    with admin.cursor() as cur:
        cur.execute("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = %s",
                    (name,))
        cur.execute(f'DROP DATABASE IF EXISTS "{name}"')
    admin.close()


@pytest.fixture(scope="session")
def database_url(pg_url):
    """A fresh database for this test file, dropped afterwards."""
    name, url = create_database(pg_url)
    yield url
    drop_database(pg_url, name)


@pytest.fixture(scope="session")
def start_server(database_url):
    """Factory: start_server(env) starts a server with exactly these settings (plus a free
    PORT unless given); every server it started is stopped and checked at the end, before
    the file's database is dropped."""
    started = []

    def start(env, wait=True):
        env = dict(env)
        env.setdefault("PORT", str(free_port()))
        port = int(env["PORT"]) if env["PORT"].isdigit() else 0
        server = ServerProcess(env, port)
        started.append(server)
        return server.wait_ready() if wait else server

    yield start
    for server in started:
        if server.proc.poll() is None:
            code = server.stop()
            assert code == 0, server.stderr()
        server.close_files()


@pytest.fixture(scope="session")
def server(start_server, database_url):
    """The server of this test file, on its own database."""
    return start_server({"DATABASE_URL": database_url, "JWT_SECRET": JWT_SECRET})


@pytest.fixture(scope="session")
def db(server, database_url):
    """An autocommit SQL connection to the server's database (schema already created)."""
    conn = psycopg2.connect(database_url)
    conn.autocommit = True
    yield conn
    conn.close()


def sql(conn, statement, params=()):
    """Runs a statement; returns all rows for a query, else None."""
    with conn.cursor() as cur:
        cur.execute(statement, params)
        return cur.fetchall() if cur.description else None


@pytest.fixture(scope="session")
def admin(server):
    """Credentials of the first registered account (an administrator): token and user id."""
    email = "admin-" + uuid.uuid4().hex[:8] + "@example.com"
    r = server.post("/api/v1/auth/register", json={"email": email, "password": "secret-pw"})
    assert r.status_code == 201, r.text
    body = r.json()
    return {"email": email, "password": "secret-pw", "token": body["token"],
            "id": body["user"]["id"], "headers": {"Authorization": "Bearer " + body["token"]}}


@pytest.fixture(scope="session")
def api_key(server, admin):
    """An API key owned by the administrator: its text and the headers that carry it."""
    r = server.post("/api/v1/api-keys", json={"name": "e2e agent"}, headers=admin["headers"])
    assert r.status_code == 201, r.text
    key = r.json()["key"]
    return {"key": key, "id": r.json()["id"], "headers": {"Authorization": "Bearer " + key}}


def token_for(user_id=None):
    """An access token signed with the servers' secret; checking it needs no database."""
    user_id = user_id or str(uuid.uuid4())
    now = int(time.time())
    claims = {"iss": "kelvra", "sub": user_id, "exp": now + 3600, "iat": now, "uid": user_id,
              "oid": "", "email": "ops@example.com", "role": "admin", "jti": uuid.uuid4().hex}
    return jwt.encode(claims, JWT_SECRET, algorithm="HS256")


def unreachable_database_url():
    """A connection string whose port has nobody listening."""
    return f"postgres://kelvra@127.0.0.1:{free_port()}/kelvra?sslmode=disable&connect_timeout=2"


@pytest.fixture
def get(server, admin):
    """GET on the server with the administrator's token."""
    def do(path, params=None):
        return server.get(path, params=params, headers=admin["headers"])
    return do


def keys_in_order(text):
    """The keys of every JSON object in the text, innermost first, in the order written."""
    found = []

    def hook(pairs):
        found.append([k for k, _ in pairs])
        return dict(pairs)

    json.loads(text, object_pairs_hook=hook)
    return found


def parse_time(text):
    return datetime.fromisoformat(text)


def db_now(db):
    return sql(db, "SELECT NOW()")[0][0]


def run_parallel(count, fn):
    """Runs fn(i) in `count` threads released at the same moment; returns the results."""
    results = [None] * count
    barrier = threading.Barrier(count)

    def work(i):
        barrier.wait()
        results[i] = fn(i)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results
