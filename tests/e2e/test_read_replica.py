"""Reads from a read replica (DATABASE_READ_URL): the query endpoints answer from a streaming
replica of the server's database, and from the primary while the replica is down. The file
runs its own primary and replica (through scripts/pg) so that it can pause and stop the
replica without disturbing the shared test database."""

import os
import shutil
import subprocess
import tempfile
import time
import uuid
from datetime import datetime, timedelta, timezone
from types import SimpleNamespace
from urllib.parse import urlsplit, urlunsplit

import psycopg2
import pytest

from conftest import JWT_SECRET, free_port, sql, token_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PG_SCRIPT = os.path.join(ROOT, "scripts", "pg")
HEADERS = {"Authorization": "Bearer " + token_for()}
LOST = "⚠ Read replica not available, reading from the primary: "
BACK = "✓ Read replica available again"


def pg(*args):
    """scripts/pg; the last line it prints (a connection string for start and replica)."""
    out = subprocess.run([PG_SCRIPT, *args], check=True, capture_output=True, text=True)
    lines = out.stdout.strip().splitlines()
    return lines[-1] if lines else ""


def as_superuser(url):
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, "postgres@" + parts.netloc.split("@", 1)[1], parts.path,
                       parts.query, parts.fragment))


def connect(url):
    conn = psycopg2.connect(url)
    conn.autocommit = True
    return conn


def wait_until(check, what, timeout=20):
    deadline = time.time() + timeout
    while True:
        result = check()
        if result:
            return result
        if time.time() > deadline:
            raise AssertionError("timed out waiting for " + what + ": " + repr(result))
        time.sleep(0.05)


@pytest.fixture(scope="session")
def clusters():
    folder = tempfile.mkdtemp(prefix="kelvra-replica-pg-")
    primary_dir = os.path.join(folder, "primary")
    replica_dir = os.path.join(folder, "replica")
    replica_port = free_port()
    try:
        primary = pg("start", primary_dir, str(free_port()))
        replica = pg("replica", primary_dir, replica_dir, str(replica_port))
    except subprocess.CalledProcessError as e:
        for d in (replica_dir, primary_dir):
            subprocess.run([PG_SCRIPT, "stop", d], capture_output=True)
        shutil.rmtree(folder, ignore_errors=True)
        pytest.skip("scripts/pg could not make a primary with a streaming replica: " +
                    (e.stderr or "").strip())
    yield SimpleNamespace(primary=primary, replica=replica, primary_dir=primary_dir,
                          replica_dir=replica_dir, replica_port=replica_port)
    for d in (replica_dir, primary_dir):
        subprocess.run([PG_SCRIPT, "stop", d], capture_output=True)
    shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(scope="session")
def replica_server(clusters, start_server):
    server = start_server({"DATABASE_URL": clusters.primary,
                           "DATABASE_READ_URL": clusters.replica, "JWT_SECRET": JWT_SECRET})
    # The schema the server made before it listened is on the replica once replay reaches
    # the primary's present WAL position.
    primary = connect(as_superuser(clusters.primary))
    replica = connect(as_superuser(clusters.replica))
    try:
        target = sql(primary, "SELECT pg_current_wal_lsn()::text")[0][0]
        wait_until(lambda: sql(replica, "SELECT pg_last_wal_replay_lsn() >= %s::pg_lsn",
                               (target,))[0][0], "the replica to replay the schema")
    finally:
        primary.close()
        replica.close()
    return server


def stamp(seconds_ago=0):
    at = datetime.now(timezone.utc) - timedelta(seconds=seconds_ago)
    return at.isoformat().replace("+00:00", "Z")


def ingest(server, run, tag):
    """One row of every kind, each named after `tag`, written through the server."""
    service = f"{run}-{tag}"
    writes = [
        ("/api/v1/metrics", {"metrics": [{"timestamp": stamp(), "service": service, "host": "h1",
                                          "name": f"m-{run}-{tag}", "value": 1.5}]}),
        ("/api/v1/logs", {"logs": [{"timestamp": stamp(), "service": service, "host": "h1",
                                    "level": "info", "message": "log-" + tag, "source": "app"}]}),
        ("/api/v1/traces", {"spans": [{"trace_id": f"{run}-trace-{tag}", "span_id": "s1",
                                       "service": service, "operation": "op-" + tag,
                                       "start_time": stamp(1), "end_time": stamp(),
                                       "duration_ns": 1000000000, "status_code": "OK",
                                       "kind": "SERVER"}]}),
        ("/api/v1/agents/register", {"hostname": f"{run}-host-{tag}"}),
        ("/api/v1/alerts", {"name": f"{run}-alert-{tag}", "severity": "warning",
                            "service": service, "host": "h1", "message": "m"}),
    ]
    for path, body in writes:
        r = server.post(path, json=body, headers=HEADERS)
        assert r.status_code == 200, (path, r.text)


def agents_total(server):
    r = server.get("/api/v1/dashboard/overview", headers=HEADERS)
    assert r.status_code == 200, r.text
    return r.json()["agents"]["total"]


def tags_seen(server, run, agents_before):
    """The tags of the rows of `run` that each query endpoint answers with; the dashboard
    counts instead of listing, so for it the number of agents beyond `agents_before`."""
    def get(path, params=None):
        r = server.get(path, params=params, headers=HEADERS)
        assert r.status_code == 200, (path, r.status_code, r.text)
        return r.json()

    def tag_of(text, prefix):
        return {text[len(prefix):]} if text.startswith(prefix) else set()

    def each(items, prefix):
        return set().union(*[tag_of(i, prefix) for i in items or []])

    tags = ("first", "second")
    seen = {
        "metric names": each(get("/api/v1/metrics/names")["names"], f"m-{run}-"),
        "metrics": {t for t in tags if get("/api/v1/metrics", {"service": f"{run}-{t}",
                                                               "name": f"m-{run}-{t}"})["count"]},
        "logs": each([l["service"] for l in get("/api/v1/logs")["logs"] or []], run + "-"),
        "traces": each([t.get("root_service", t.get("service", ""))
                        for t in get("/api/v1/traces")["traces"] or []], run + "-"),
        "trace detail": {t for t in tags
                         if server.get(f"/api/v1/traces/{run}-trace-{t}",
                                       headers=HEADERS).status_code == 200},
        "services": each(get("/api/v1/services")["services"], run + "-"),
        "agents": each([a["hostname"] for a in get("/api/v1/agents")["agents"] or []],
                       run + "-host-"),
        "alerts": each([a["name"] for a in get("/api/v1/alerts")["alerts"] or []],
                       run + "-alert-"),
    }
    seen["overview"] = set(tags[:agents_total(server) - agents_before])
    return seen


def everywhere(tags):
    keys = ("metric names", "metrics", "logs", "traces", "trace detail", "services", "agents",
            "alerts", "overview")
    return {k: set(tags) for k in keys}


def lines(server, text):
    return [line for line in server.stderr().splitlines() if text in line]


def test_queries_read_from_the_replica(replica_server, clusters):
    run = "r" + uuid.uuid4().hex[:8]
    replica = connect(as_superuser(clusters.replica))
    primary = connect(clusters.primary)
    try:
        agents = agents_total(replica_server)
        ingest(replica_server, run, "first")
        wait_until(lambda: tags_seen(replica_server, run, agents) == everywhere({"first"}),
                   "the first rows on every query endpoint")

        # With the replica's replay paused, rows the primary has stored stay off the replica,
        # so every endpoint's answer shows where it read.
        sql(replica, "SELECT pg_wal_replay_pause()")
        wait_until(lambda: sql(replica, "SELECT pg_get_wal_replay_pause_state()") == [("paused",)],
                   "the replica's replay to pause")
        ingest(replica_server, run, "second")
        assert sql(primary, "SELECT count(*) FROM logs WHERE message = 'log-second'") == [(1,)]
        assert tags_seen(replica_server, run, agents) == everywhere({"first"})

        sql(replica, "SELECT pg_wal_replay_resume()")
        both = everywhere({"first", "second"})
        wait_until(lambda: tags_seen(replica_server, run, agents) == both,
                   "the second rows once the replica replays again")
    finally:
        sql(replica, "SELECT pg_wal_replay_resume()")
        replica.close()
        primary.close()
    assert lines(replica_server, LOST) == []


def test_replica_outage_reads_from_the_primary_and_is_reported_once(replica_server, clusters):
    run = "o" + uuid.uuid4().hex[:8]
    agents = agents_total(replica_server)
    ingest(replica_server, run, "first")
    wait_until(lambda: tags_seen(replica_server, run, agents) == everywhere({"first"}),
               "the rows on the replica")
    lost_before = len(lines(replica_server, LOST))
    back_before = len(lines(replica_server, BACK))

    pg("stop", clusters.replica_dir)
    try:
        for _ in range(3):
            assert tags_seen(replica_server, run, agents) == everywhere({"first"})
        ingest(replica_server, run, "second")
        assert tags_seen(replica_server, run, agents) == everywhere({"first", "second"})
        lost = lines(replica_server, LOST)
        assert len(lost) == lost_before + 1, lost
        assert "127.0.0.1" in lost[-1], lost[-1]
    finally:
        pg("replica", clusters.primary_dir, clusters.replica_dir, str(clusters.replica_port))

    wait_until(lambda: tags_seen(replica_server, run, agents) and
               len(lines(replica_server, BACK)) == back_before + 1,
               "the replica to be reported available again")
    assert len(lines(replica_server, LOST)) == lost_before + 1
    # Served by the replica again: its sessions carry the server's reads.
    replica = connect(as_superuser(clusters.replica))
    try:
        wait_until(lambda: sql(replica, "SELECT count(*) FROM pg_stat_activity WHERE "
                                        "usename = 'kelvra' AND query LIKE '%%FROM%%'")[0][0] > 0,
                   "a session of the server on the replica")
    finally:
        replica.close()
