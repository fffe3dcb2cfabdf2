"""The schema at scale: indexes built in the background once the server listens (rebuilt when a
concurrent build left them invalid, the trigram one only where pg_trgm may be created), 64-bit
row ids and scripts/convert-ids for tables made with 32-bit ones, and the opt-in retention
sweep. Each test works on a database of its own."""

import os
import subprocess
import time
from datetime import datetime, timedelta, timezone

import psycopg2
import pytest

from conftest import JWT_SECRET, create_database, drop_database, sql, token_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONVERT_IDS = os.path.join(ROOT, "scripts", "convert-ids")
HEADERS = {"Authorization": "Bearer " + token_for()}

BACKGROUND_INDEXES = {
    "idx_spans_start_time", "idx_spans_service_start_time", "idx_metrics_service_name_timestamp",
    "idx_logs_service_timestamp", "idx_logs_host_timestamp", "idx_logs_trace_id",
    "idx_logs_message_trgm",
}
TRIGRAM_INDEX = "idx_logs_message_trgm"

# The telemetry tables as servers created them while ids were 32-bit.
OLD_TELEMETRY_TABLES = """
CREATE TABLE metrics (
    id SERIAL PRIMARY KEY, timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    service VARCHAR(255) NOT NULL, host VARCHAR(255) NOT NULL, name VARCHAR(255) NOT NULL,
    value DOUBLE PRECISION NOT NULL, metric_type VARCHAR(50), tags JSONB);
CREATE TABLE logs (
    id SERIAL PRIMARY KEY, timestamp TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    service VARCHAR(255) NOT NULL, host VARCHAR(255) NOT NULL, level VARCHAR(20), message TEXT,
    trace_id VARCHAR(64), span_id VARCHAR(32), source VARCHAR(50), container_id VARCHAR(64));
CREATE TABLE spans (
    id SERIAL PRIMARY KEY, trace_id VARCHAR(64) NOT NULL, span_id VARCHAR(32) NOT NULL,
    parent_span_id VARCHAR(32), service VARCHAR(255) NOT NULL, operation VARCHAR(255) NOT NULL,
    start_time TIMESTAMPTZ NOT NULL, end_time TIMESTAMPTZ NOT NULL, duration_ns BIGINT,
    status_code VARCHAR(20), status_message TEXT, kind VARCHAR(20), attributes JSONB);
"""


@pytest.fixture
def fresh(pg_url):
    """A new empty database: its URL and an autocommit connection to it."""
    name, url = create_database(pg_url, prefix="kelvra_scale_")
    conn = psycopg2.connect(url)
    conn.autocommit = True
    yield url, conn
    conn.close()
    drop_database(pg_url, name)


def run_server(start_server, url, **env):
    return start_server({"DATABASE_URL": url, "JWT_SECRET": JWT_SECRET, **env})


def wait_for_lines(server, lines, timeout=60):
    deadline = time.time() + timeout
    while True:
        err = server.stderr()
        if all(line in err for line in lines):
            return err
        if time.time() > deadline:
            raise AssertionError(f"missing {[l for l in lines if l not in err]} in:\n{err}")
        time.sleep(0.1)


def ready_line(index):
    return f"✓ Index {index} ready"


def prepare(start_server, url):
    """Creates the schema and every background index with a server that is then stopped."""
    server = run_server(start_server, url)
    wait_for_lines(server, [ready_line(i) for i in BACKGROUND_INDEXES])
    server.stop()


def valid_indexes(conn):
    return {name: valid for name, valid in sql(
        conn, "SELECT c.relname, i.indisvalid FROM pg_index i JOIN pg_class c "
              "ON c.oid = i.indexrelid WHERE c.relname LIKE 'idx\\_%%'")}


def id_types(conn):
    """Per telemetry table: the id column's type, its sequence's type and maximum."""
    return {t: tuple(sql(conn, "SELECT format_type(a.atttypid, NULL), s.data_type::text, "
                               "s.max_value FROM pg_attribute a, pg_sequences s "
                               "WHERE a.attrelid = %s::regclass AND a.attname = 'id' AND "
                               "format('%%I.%%I', s.schemaname, s.sequencename) = "
                               "pg_get_serial_sequence(%s, 'id')", (t, t))[0])
            for t in ("metrics", "logs", "spans")}


def ingest_metric(server, name, timestamp=None):
    metric = {"service": "scale", "host": "h1", "name": name, "value": 1.5}
    if timestamp:
        metric["timestamp"] = timestamp
    r = server.post("/api/v1/ingest/metrics", json={"metrics": [metric]}, headers=HEADERS)
    assert r.status_code == 200, r.text


def test_fresh_database_gets_64_bit_ids_and_every_index_in_the_background(start_server, fresh):
    url, conn = fresh
    server = run_server(start_server, url)
    err = wait_for_lines(server, [ready_line(i) for i in BACKGROUND_INDEXES])
    assert "⏳ Building indexes in the background" in err
    assert "32-bit" not in err and "⚠" not in err.replace("⚠ ADMIN_PASSWORD", ""), err
    indexes = valid_indexes(conn)
    assert BACKGROUND_INDEXES <= indexes.keys()
    assert all(indexes.values()), indexes
    assert id_types(conn) == {t: ("bigint", "bigint", 2**63 - 1)
                              for t in ("metrics", "logs", "spans")}
    server.stop()

    # Everything is in place: a restart builds nothing and says nothing about indexes.
    again = run_server(start_server, url)
    ingest_metric(again, "after.restart")
    again.stop()
    assert "Index" not in again.stderr() and "⏳" not in again.stderr(), again.stderr()


def test_a_start_on_a_complete_schema_takes_no_table_lock(start_server, fresh):
    url, conn = fresh
    prepare(start_server, url)
    # What a concurrent index build holds on its table for as long as it runs.
    builder = psycopg2.connect(url)
    try:
        with builder.cursor() as cur:
            cur.execute("LOCK TABLE logs, metrics, spans IN SHARE UPDATE EXCLUSIVE MODE")
        server = run_server(start_server, url, DATABASE_TIMEOUT="3s")
        err = wait_for_lines(server, ["✓ Database schema initialized",
                                      "✓ Database schema additions applied"])
        assert "Error creating schema" not in err and "not applied" not in err, err
        server.stop()
    finally:
        builder.close()

    # Something missing: that batch is sent again, and makes it.
    sql(conn, "ALTER TABLE logs DROP COLUMN attributes")
    server = run_server(start_server, url)
    server.stop()
    assert sql(conn, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'logs' "
                     "AND column_name = 'attributes'") == [(1,)]


def test_an_index_a_concurrent_build_left_invalid_is_dropped_and_built_again(start_server,
                                                                               fresh):
    url, conn = fresh
    prepare(start_server, url)
    # A unique build over duplicate start times fails half-way, which leaves an invalid index
    # under the name: what a failed or interrupted CREATE INDEX CONCURRENTLY leaves behind.
    sql(conn, "DROP INDEX idx_spans_start_time")
    sql(conn, "INSERT INTO spans (trace_id, span_id, service, operation, start_time, end_time) "
              "SELECT 't' || i, 's' || i, 'svc', 'op', '2026-01-01Z', '2026-01-01Z' "
              "FROM generate_series(1, 3) i")
    with pytest.raises(psycopg2.errors.UniqueViolation):
        sql(conn, "CREATE UNIQUE INDEX CONCURRENTLY idx_spans_start_time ON spans (start_time)")
    assert valid_indexes(conn)["idx_spans_start_time"] is False

    server = run_server(start_server, url)
    wait_for_lines(server, [
        "⚠ Index idx_spans_start_time is invalid (a build failed or was interrupted): rebuilding",
        ready_line("idx_spans_start_time")])
    assert sql(conn, "SELECT indisvalid, indisunique FROM pg_index "
                     "WHERE indexrelid = 'idx_spans_start_time'::regclass") == [(True, False)]
    server.stop()


def test_without_pg_trgm_the_server_runs_without_the_trigram_index(start_server, fresh):
    url, conn = fresh
    if sql(conn, "SELECT rolsuper FROM pg_roles WHERE rolname = current_user")[0][0]:
        pytest.skip("a superuser may always create extensions")
    # pg_trgm is a trusted extension: it needs the CREATE privilege on the database.
    dbname = sql(conn, "SELECT current_database()")[0][0]
    sql(conn, f'REVOKE CREATE ON DATABASE "{dbname}" FROM PUBLIC, CURRENT_USER')

    server = run_server(start_server, url)
    others = BACKGROUND_INDEXES - {TRIGRAM_INDEX}
    err = wait_for_lines(server, [ready_line(i) for i in others] + [
        "⚠ Extension pg_trgm not available, so the log search runs without its trigram index: "
        'ERROR: permission denied to create extension "pg_trgm"'])
    assert ready_line(TRIGRAM_INDEX) not in err
    assert TRIGRAM_INDEX not in valid_indexes(conn)
    r = server.get("/api/v1/logs", params={"q": "disk"}, headers=HEADERS)
    assert r.status_code == 200 and r.json()["count"] == 0, r.text
    server.stop()


def test_32_bit_ids_are_reported_and_converted_in_place(start_server, fresh):
    url, conn = fresh
    sql(conn, OLD_TELEMETRY_TABLES)
    sql(conn, "INSERT INTO metrics (service, host, name, value) "
              "SELECT 'old', 'h', 'm' || i, i FROM generate_series(1, 500) i")
    sql(conn, "INSERT INTO logs (service, host, message) "
              "SELECT 'old', 'h', 'disk full on ' || i FROM generate_series(1, 300) i")
    sql(conn, "INSERT INTO spans (trace_id, span_id, service, operation, start_time, end_time) "
              "SELECT 't' || i, 's' || i, 'old', 'op', NOW(), NOW() FROM generate_series(1, 200) i")
    sql(conn, "SELECT setval('metrics_id_seq', 268435456)")  # an eighth of the range
    sql(conn, "SELECT setval('logs_id_seq', 1073741824)")  # half of it

    server = run_server(start_server, url)
    err = wait_for_lines(server, [ready_line(i) for i in BACKGROUND_INDEXES])
    assert ("⚠ metrics.id is 32-bit: 12.5% of its range used; "
            "scripts/convert-ids metrics converts it") in err
    assert "⚠ logs.id is 32-bit: 50% of its range used" in err
    assert "⚠ spans.id is 32-bit: <0.01% of its range used" in err
    assert id_types(conn)["metrics"] == ("integer", "integer", 2**31 - 1)

    env = {**os.environ, "DATABASE_URL": url}
    # Without a terminal to ask on, nothing happens unless --yes says so.
    refused = subprocess.run([CONVERT_IDS, "metrics"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
    assert refused.returncode == 1 and "--yes" in refused.stderr, refused
    assert id_types(conn)["metrics"][0] == "integer"
    unknown = subprocess.run([CONVERT_IDS, "--yes", "users"], env=env, capture_output=True,
                             text=True, timeout=60)
    assert unknown.returncode == 2 and "not a telemetry table: users" in unknown.stderr

    # Converted while the server runs and keeps its connections (and prepared statements).
    done = subprocess.run([CONVERT_IDS, "--yes", "metrics", "logs", "spans"], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
    out = done.stdout
    for table in ("metrics", "logs", "spans"):
        assert f"ACCESS EXCLUSIVE lock on {table}" in out, out
        assert f"{table}: converted; id and public.{table}_id_seq are bigint. " \
               f"{table} was locked for" in out, out
    assert "logs: building idx_logs_message_trgm again, concurrently" in out, out

    assert id_types(conn) == {t: ("bigint", "bigint", 2**63 - 1)
                              for t in ("metrics", "logs", "spans")}
    assert [sql(conn, f"SELECT count(*) FROM {t}")[0][0] for t in ("metrics", "logs", "spans")] \
        == [500, 300, 200]
    assert valid_indexes(conn)[TRIGRAM_INDEX] is True
    assert sql(conn, "SELECT count(*) FROM logs WHERE message ILIKE '%%full on 29%%'")[0][0] == 11

    # Ids past the 32-bit range, through the same running server.
    sql(conn, "SELECT setval('metrics_id_seq', %s)", (2**31 + 10,))
    ingest_metric(server, "past.int32")
    assert sql(conn, "SELECT id FROM metrics WHERE name = 'past.int32'") == [(2**31 + 11,)]
    r = server.get("/api/v1/metrics/names", headers=HEADERS)
    assert r.status_code == 200 and "past.int32" in r.json()["names"], r.text
    server.stop()

    again = subprocess.run([CONVERT_IDS, "--yes", "metrics"], env=env, capture_output=True,
                           text=True, timeout=60)
    assert again.returncode == 0 and "already bigint; nothing to do" in again.stdout, again
    restarted = run_server(start_server, url)
    restarted.stop()
    assert "32-bit" not in restarted.stderr(), restarted.stderr()


def test_retention_deletes_rows_older_than_the_setting_and_keeps_the_rest(start_server, fresh):
    url, conn = fresh
    prepare(start_server, url)
    now = datetime.now(timezone.utc)
    old, kept = now - timedelta(hours=169), now - timedelta(hours=167)
    # More old metrics than one batch deletes, so the sweep needs three.
    sql(conn, "INSERT INTO metrics (timestamp, service, host, name, value) "
              "SELECT %s - i * interval '1 second', 'svc', 'h', 'old', i "
              "FROM generate_series(1, 25000) i", (old,))
    sql(conn, "INSERT INTO metrics (timestamp, service, host, name, value) "
              "SELECT %s, 'svc', 'h', 'kept', i FROM generate_series(1, 5) i", (kept,))
    for at, n in ((old, 3), (kept, 2), (now, 1)):
        sql(conn, "INSERT INTO logs (timestamp, service, host, message) "
                  "SELECT %s, 'svc', 'h', 'm' FROM generate_series(1, %s)", (at, n))
    for at, n in ((old, 4), (kept, 2)):
        sql(conn, "INSERT INTO spans (trace_id, span_id, service, operation, start_time, "
                  "end_time) SELECT 't', 's' || i, 'svc', 'op', %s, %s "
                  "FROM generate_series(1, %s) i", (at, at, n))

    server = run_server(start_server, url, RETENTION="168h")
    wait_for_lines(server, [
        "🧹 Retention: deleted 25000 metrics, 3 logs, 4 spans older than 168h"])
    assert sql(conn, "SELECT name, count(*) FROM metrics GROUP BY name") == [("kept", 5)]
    assert sql(conn, "SELECT count(*) FROM logs")[0][0] == 3
    assert sql(conn, "SELECT count(*) FROM spans")[0][0] == 2
    assert sql(conn, "SELECT min(start_time) FROM spans")[0][0] >= kept
    server.stop()


@pytest.mark.parametrize("value", ["a week", "0s", "500ms", "-1h", "168"])
def test_a_retention_that_is_not_a_duration_of_a_second_or_more_stops_start_up(start_server,
                                                                               fresh, value):
    url, _ = fresh
    server = start_server({"DATABASE_URL": url, "JWT_SECRET": JWT_SECRET, "RETENTION": value},
                          wait=False)
    assert server.wait_exit(timeout=30) == 1
    assert f"RETENTION must be a duration of at least 1s, e.g. 168h: {value}" in server.stderr()
