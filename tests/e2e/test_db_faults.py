"""The database failing under the server: a statement stuck behind a lock, PostgreSQL stopped
and killed during ingestion, restarted, and out of disk. The file runs its own PostgreSQL
cluster (through scripts/pg) so that it can stop and kill it without disturbing the shared
test database. What must hold: a row acknowledged with 200 is stored exactly once, an
outage answers 503, and the server serves again soon after the database is back."""

import itertools
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import uuid

import psycopg2
import pytest
import requests

from conftest import JWT_SECRET, free_port, sql, token_for, with_database

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PG_SCRIPT = os.path.join(ROOT, "scripts", "pg")
HEADERS = {"Authorization": "Bearer " + token_for()}


class Cluster:
    """A PostgreSQL cluster of this file's own, in a temporary folder."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kelvra-faults-pg-")
        self.port = free_port()
        self.url = self.start()

    def start(self):
        out = subprocess.run([PG_SCRIPT, "start", self.dir, str(self.port)], check=True,
                             capture_output=True, text=True)
        return out.stdout.strip().splitlines()[-1]

    def as_owner(self, args):
        return (["runuser", "-u", "postgres", "--"] + args) if os.getuid() == 0 else args

    def pg_ctl(self, *args):
        bindir = sorted(d for d in os.listdir("/usr/lib/postgresql"))[-1]
        pg_ctl = os.path.join("/usr/lib/postgresql", bindir, "bin", "pg_ctl")
        subprocess.run(self.as_owner([pg_ctl, "-D", self.dir, "-w"] + list(args)), check=True,
                       capture_output=True, cwd="/")

    def stop_fast(self):
        self.pg_ctl("-m", "fast", "stop")

    def kill(self):
        """SIGKILL to the postmaster and every child it has."""
        with open(os.path.join(self.dir, "postmaster.pid")) as f:
            postmaster = int(f.readline())
        children = subprocess.run(["pgrep", "-P", str(postmaster)], capture_output=True,
                                  text=True).stdout.split()
        for pid in [postmaster] + [int(c) for c in children]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = time.time() + 10
        while time.time() < deadline and any(
                os.path.exists(f"/proc/{p}") for p in [postmaster] + [int(c) for c in children]):
            time.sleep(0.02)

    def superuser_url(self):
        return self.url.replace("postgres://kelvra@", "postgres://postgres@")

    def close(self):
        subprocess.run([PG_SCRIPT, "stop", self.dir], capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


@pytest.fixture(scope="session")
def cluster():
    c = Cluster()
    yield c
    c.close()


@pytest.fixture(scope="session")
def faults_server(cluster, start_server):
    return start_server({"DATABASE_URL": cluster.url, "JWT_SECRET": JWT_SECRET,
                         "DATABASE_TIMEOUT": "1s"})


def stored_values(cluster, service):
    """value -> how many rows of `service` hold it."""
    c = psycopg2.connect(cluster.url)
    try:
        rows = sql(c, "SELECT value, count(*) FROM metrics WHERE service = %s GROUP BY value",
                   (service,))
    finally:
        c.close()
    return {int(v): n for v, n in rows}


def metrics_body(service, values, message_size=0):
    return {"metrics": [{"timestamp": "2026-01-02T03:04:05Z", "service": service, "host": "h",
                         "name": "n" + "x" * message_size, "value": float(v),
                         "metric_type": "gauge"} for v in values]}


class Load:
    """Threads that send batches of metric samples, each value sent once, and remember what
    every answer said."""

    def __init__(self, server, threads=4, batch=20):
        self.server = server
        self.service = "load-" + uuid.uuid4().hex[:10]
        self.batch = batch
        self.ids = itertools.count()
        self.lock = threading.Lock()
        self.acknowledged = []
        self.answers = []  # (time, status)
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.run) for _ in range(threads)]

    def run(self):
        session = requests.Session()
        while not self.stopping.is_set():
            with self.lock:
                values = [next(self.ids) for _ in range(self.batch)]
            try:
                status = session.post(self.server.url + "/api/v1/metrics", headers=HEADERS,
                                      json=metrics_body(self.service, values),
                                      timeout=10).status_code
            except requests.RequestException as e:
                status = repr(e)
            with self.lock:
                self.answers.append((time.monotonic(), status))
                if status == 200:
                    self.acknowledged.extend(values)
            if status != 200:
                time.sleep(0.02)
        session.close()

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        for t in self.threads:
            t.join()

    def statuses(self):
        return {s for _, s in self.answers}

    def first_200_after(self, moment):
        return min((t for t, s in self.answers if s == 200 and t >= moment), default=None)


def check_exactly_once(cluster, load):
    stored = stored_values(cluster, load.service)
    assert load.acknowledged, "no batch was acknowledged"
    missing = [v for v in load.acknowledged if v not in stored]
    assert not missing, f"{len(missing)} acknowledged rows lost, e.g. {missing[:5]}"
    doubled = {v: n for v, n in stored.items() if n != 1}
    assert not doubled, f"rows stored more than once: {list(doubled.items())[:5]}"


# --- a statement that does not finish in time


def wait_for_metrics_index(cluster, timeout=60):
    """Until the server's background index on metrics is built. A lock taken while its
    CREATE INDEX CONCURRENTLY runs deadlocks with it: the build waits for the locker's
    transaction, the locker for the build's lock, and PostgreSQL aborts the locker."""
    conn = psycopg2.connect(cluster.url)
    conn.autocommit = True
    try:
        deadline = time.monotonic() + timeout
        while True:
            built = sql(conn, "SELECT i.indisvalid AND NOT EXISTS (SELECT 1 FROM "
                              "pg_stat_progress_create_index p WHERE p.relid = i.indrelid) "
                              "FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
                              "WHERE c.relname = 'idx_metrics_service_name_timestamp'")
            if built and built[0][0]:
                return
            assert time.monotonic() < deadline, "the metrics index was not built in time"
            time.sleep(0.05)
    finally:
        conn.close()


def test_ingestion_behind_a_lock_answers_503_in_time_and_stores_nothing(cluster, faults_server):
    service = "locked-" + uuid.uuid4().hex[:8]
    wait_for_metrics_index(cluster)
    locker = psycopg2.connect(cluster.url)
    try:
        with locker.cursor() as cur:
            cur.execute("LOCK TABLE metrics IN ACCESS EXCLUSIVE MODE")  # opens a transaction
        started = time.monotonic()
        r = faults_server.post("/api/v1/metrics", headers=HEADERS,
                               json=metrics_body(service, range(5)))
        elapsed = time.monotonic() - started
        assert r.status_code == 503, r.text
        assert r.json() == {"error": "Database unavailable"}
        assert r.headers.get("Retry-After")
        assert elapsed < 5, elapsed

        q = faults_server.get("/api/v1/metrics", params={"service": service, "name": "n"},
                              headers=HEADERS)
        assert q.status_code == 503, q.text
        assert q.json() == {"error": "Database timeout"}
    finally:
        locker.rollback()
        locker.close()
    time.sleep(0.3)
    assert stored_values(cluster, service) == {}

    r = faults_server.post("/api/v1/metrics", headers=HEADERS,
                           json=metrics_body(service, range(5)))
    assert r.status_code == 200, r.text
    assert stored_values(cluster, service) == {v: 1 for v in range(5)}


# --- PostgreSQL going away during ingestion


@pytest.mark.parametrize("how", ["stop_fast", "kill"])
def test_outage_during_load_loses_no_acknowledged_row(cluster, faults_server, how):
    with Load(faults_server) as load:
        time.sleep(0.8)
        getattr(cluster, how)()
        time.sleep(1.0)
        cluster.start()
        back = time.monotonic()
        time.sleep(2.5)
    statuses = load.statuses()
    assert statuses <= {200, 503}, statuses
    assert 503 in statuses
    first = load.first_200_after(back)
    assert first is not None and first - back < 2, (first and first - back)
    check_exactly_once(cluster, load)


def test_statements_prepared_before_a_restart_run_after_it(cluster, faults_server):
    service = "prepared-" + uuid.uuid4().hex[:8]
    params = {"service": service, "name": "n", "from": "2026-01-01T00:00:00Z",
              "to": "2026-02-01T00:00:00Z"}

    def ask():
        r = faults_server.get("/api/v1/metrics", params=params, headers=HEADERS)
        assert r.status_code == 200, r.text
        return r.json()["count"]

    assert faults_server.post("/api/v1/metrics", headers=HEADERS,
                              json=metrics_body(service, range(3))).status_code == 200
    # Several times, so that every connection of the pool has prepared the statement.
    for _ in range(20):
        assert ask() == 3
    cluster.stop_fast()
    cluster.start()
    for _ in range(20):
        assert ask() == 3


# --- a full disk


@pytest.fixture
def small_tablespace(cluster, faults_server):
    if os.getuid() != 0:
        pytest.skip("mounting a small file system needs root")
    mount = tempfile.mkdtemp(prefix="kelvra-full-")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mount],
                          capture_output=True, text=True)
    if done.returncode != 0:
        os.rmdir(mount)
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())
    shutil.chown(mount, "postgres", "postgres")
    admin = psycopg2.connect(with_database(cluster.superuser_url(), "kelvra"))
    admin.autocommit = True
    try:
        sql(admin, f"CREATE TABLESPACE small LOCATION '{mount}'")
        # The load tests before this one may have written more than the small disk holds;
        # moving the table copies it, so it goes over empty.
        sql(admin, "TRUNCATE metrics")
        sql(admin, "ALTER TABLE metrics SET TABLESPACE small")
        yield
    finally:
        sql(admin, "ALTER TABLE metrics SET TABLESPACE pg_default")
        sql(admin, "DROP TABLESPACE IF EXISTS small")
        admin.close()
        subprocess.run(["umount", mount], capture_output=True)
        os.rmdir(mount)


def test_full_disk_answers_503_and_never_acknowledges_a_lost_row(cluster, faults_server,
                                                                 small_tablespace):
    service = "full-" + uuid.uuid4().hex[:8]
    ids = itertools.count()
    acknowledged, refusals = [], []
    deadline = time.monotonic() + 20
    while len(refusals) < 3 and time.monotonic() < deadline:
        values = [next(ids) for _ in range(2000)]
        r = faults_server.post("/api/v1/metrics", headers=HEADERS,
                               json=metrics_body(service, values, message_size=200))
        assert r.status_code in (200, 503), r.text
        if r.status_code == 200:
            assert r.json() == {"count": len(values), "status": "received"}
            acknowledged.extend(values)
        else:
            assert r.json() == {"error": "Database unavailable"}
            assert r.headers.get("Retry-After")
            refusals.append(values)
    assert refusals, "the disk never filled up"
    assert acknowledged, "not even the first batch fit"
    stored = stored_values(cluster, service)
    assert all(stored.get(v) == 1 for v in acknowledged)
    assert all(n == 1 for n in stored.values())
    # Refused as a whole: not a row of those batches went in one by one.
    assert not [v for batch in refusals for v in batch if v in stored]
    assert "No space left" in faults_server.stderr() or "53100" in faults_server.stderr()
