"""Ingestion of metric samples, log records and spans by agents: stored rows, refused rows,
bodies that are turned away, the agent touch and a database that cannot be reached."""

import datetime
import json
import time
import uuid

import pytest

from conftest import JWT_SECRET, sql, token_for, unreachable_database_url

UTC = datetime.timezone.utc
ZERO_INSTANT = "0001-01-01 00:00:00"

METRIC_ROUTES = ["/api/v1/ingest/metrics", "/api/v1/metrics"]
LOG_ROUTES = ["/api/v1/ingest/logs", "/api/v1/logs"]
SPAN_ROUTES = ["/api/v1/ingest/traces", "/api/v1/traces"]


def unique(prefix):
    return prefix + "-" + uuid.uuid4().hex[:10]


def received(n):
    return {"count": n, "status": "received"}


def log_lines(server, prefix):
    return [line for line in server.stderr().splitlines() if prefix in line]


def wait_for_log_lines(server, prefix, count, timeout=5):
    """The log is written by the server process: give it a moment to reach the file."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        lines = log_lines(server, prefix)
        if len(lines) >= count:
            return lines
        time.sleep(0.05)
    return log_lines(server, prefix)


def metric(service, **fields):
    sample = {"timestamp": "2024-05-06T07:08:09.123456Z", "service": service, "host": "h1",
              "name": "cpu", "value": 1.5, "metric_type": "gauge"}
    sample.update(fields)
    return sample


def log_record(service, **fields):
    record = {"timestamp": "2024-05-06T07:08:09Z", "service": service, "host": "h1",
              "level": "info", "message": "hello", "source": "app"}
    record.update(fields)
    return record


def span(service, **fields):
    record = {"trace_id": "t" + uuid.uuid4().hex[:20], "span_id": uuid.uuid4().hex[:16],
              "service": service, "operation": "op", "start_time": "2024-05-06T07:00:00Z",
              "end_time": "2024-05-06T07:00:01Z", "duration_ns": 1000000000,
              "status_code": "OK", "kind": "SERVER"}
    record.update(fields)
    return record


# --- metrics

@pytest.mark.parametrize("route", METRIC_ROUTES)
def test_metric_samples_are_stored_as_sent(server, db, api_key, route):
    service = unique("svc")
    samples = [
        metric(service, timestamp="2024-05-06T09:08:09.123456+02:00", value=-0.25,
               tags={"env": "prod", "<k>": "a&b"}),
        metric(service, name="mem", value=1e300, metric_type="", tags={}),
        metric(service, name="disk", value=7, metric_type="counter"),
    ]
    r = server.post(route, json={"metrics": samples, "extra": [1, 2]}, headers=api_key["headers"])
    assert r.status_code == 200, r.text
    assert r.text == '{"count":3,"status":"received"}'
    rows = sql(db, "SELECT timestamp, host, name, value, metric_type, tags, jsonb_typeof(tags) "
                   "FROM metrics WHERE service = %s ORDER BY id", (service,))
    stamp = datetime.datetime(2024, 5, 6, 7, 8, 9, 123456, tzinfo=UTC)
    assert rows == [
        (stamp, "h1", "cpu", -0.25, "gauge", {"env": "prod", "<k>": "a&b"}, "object"),
        (stamp, "h1", "mem", 1e300, "", {}, "object"),
        (stamp, "h1", "disk", 7.0, "counter", None, "null"),
    ]


def test_metric_without_fields_keeps_zero_values(server, db, api_key):
    name = unique("bare")
    r = server.post("/api/v1/ingest/metrics", json={"metrics": [{"name": name, "tags": None}]},
                    headers=api_key["headers"])
    assert r.status_code == 200 and r.json() == received(1)
    rows = sql(db, "SELECT (timestamp AT TIME ZONE 'UTC')::text, service, host, value, "
                   "metric_type, tags IS NULL, jsonb_typeof(tags) FROM metrics WHERE name = %s",
               (name,))
    # The zero instant, not the time of arrival; empty texts, not NULL; tags the JSON null.
    assert rows == [(ZERO_INSTANT, "", "", 0.0, "", False, "null")]


def test_agent_touch_marks_only_the_first_host(server, db, api_key):
    host_a, host_b = unique("host-a"), unique("host-b")
    for host in (host_a, host_b):
        sql(db, "INSERT INTO agents (hostname, status, last_seen) "
                "VALUES (%s, 'inactive', NOW() - INTERVAL '2 hours')", (host,))
    service = unique("svc")
    # The first sample is refused by the database; its host is touched all the same.
    batch = [metric("x" * 300, host=host_a), metric(service, host=host_b),
             metric(service, host=host_a)]
    r = server.post("/api/v1/metrics", json={"metrics": batch}, headers=api_key["headers"])
    assert r.status_code == 200 and r.json() == received(3)
    agents = dict((h, (s, recent)) for h, s, recent in sql(
        db, "SELECT hostname, status, last_seen > NOW() - INTERVAL '1 minute' FROM agents "
            "WHERE hostname IN (%s, %s)", (host_a, host_b)))
    assert agents == {host_a: ("active", True), host_b: ("inactive", False)}
    assert sql(db, "SELECT count(*) FROM metrics WHERE service = %s", (service,)) == [(2,)]
    # No agent row is ever created by ingestion.
    unknown = unique("nobody")
    server.post("/api/v1/metrics", json={"metrics": [metric(service, host=unknown)]},
                headers=api_key["headers"])
    assert sql(db, "SELECT count(*) FROM agents WHERE hostname = %s", (unknown,)) == [(0,)]


# --- logs

@pytest.mark.parametrize("route", LOG_ROUTES)
def test_log_records_are_stored_as_sent(server, db, api_key, route):
    service = unique("svc")
    records = [
        log_record(service, trace_id="  ABC123 ", span_id="SPAN-1", container_id="c1",
                   message="multi\nline <b>", timestamp="2024-05-06T09:08:09.5+02:00"),
        log_record(service, level="", source="", message=""),
        {"service": service},
    ]
    r = server.post(route, json={"logs": records}, headers=api_key["headers"])
    assert r.status_code == 200 and r.json() == received(3)
    rows = sql(db, "SELECT (timestamp AT TIME ZONE 'UTC')::text, host, level, message, trace_id, "
                   "span_id, source, container_id FROM logs WHERE service = %s ORDER BY id",
               (service,))
    assert rows == [
        ("2024-05-06 07:08:09.5", "h1", "info", "multi\nline <b>", "  ABC123 ", "SPAN-1", "app",
         "c1"),
        ("2024-05-06 07:08:09", "h1", "", "", "", "", "", ""),
        (ZERO_INSTANT, "", "", "", "", "", "", ""),
    ]


# --- spans

@pytest.mark.parametrize("route", SPAN_ROUTES)
def test_spans_are_stored_as_sent(server, db, api_key, route):
    service = unique("svc")
    spans = [
        span(service, parent_span_id="p1", status_message="bad", duration_ns=5,
             start_time="2024-05-06T07:00:00Z", end_time="2024-05-06T08:00:00Z",
             attributes={"big": 12345678901234567890, "n": 1, "s": "x", "b": False,
                         "l": [1, "two", None], "o": {"k": {"deep": True}}}),
        span(service, attributes={}, kind="", status_code=""),
        {"service": service},
    ]
    with_host = server.post(route, json={"spans": spans, "host": "ignored-host"},
                            headers=api_key["headers"])
    assert with_host.status_code == 200 and with_host.json() == received(3)
    rows = sql(db, "SELECT trace_id, span_id, parent_span_id, operation, "
                   "(start_time AT TIME ZONE 'UTC')::text, (end_time AT TIME ZONE 'UTC')::text, "
                   "duration_ns, status_code, status_message, kind, attributes::text, "
                   "jsonb_typeof(attributes) FROM spans WHERE service = %s ORDER BY id",
               (service,))
    assert rows[0][:10] == (spans[0]["trace_id"], spans[0]["span_id"], "p1", "op",
                            "2024-05-06 07:00:00", "2024-05-06 08:00:00", 5, "OK", "bad", "SERVER")
    # Numbers pass through a double: the 20-digit integer keeps only its leading digits.
    assert json.loads(rows[0][10]) == {"big": 12345678901234567000, "n": 1, "s": "x", "b": False,
                                       "l": [1, "two", None], "o": {"k": {"deep": True}}}
    assert rows[1][2] == "" and rows[1][8] == "" and rows[1][10:] == ("{}", "object")
    assert rows[2] == ("", "", "", "", ZERO_INSTANT, ZERO_INSTANT, 0, "", "", "", "null", "null")

    # The top-level host changes nothing: the same spans without it give the same rows.
    again = unique("svc")
    for s in spans:
        s["service"] = again
    r = server.post(route, json={"spans": spans}, headers=api_key["headers"])
    assert r.status_code == 200
    rows_again = sql(db, "SELECT trace_id, span_id, parent_span_id, operation, start_time, "
                         "end_time, duration_ns, status_code, status_message, kind, attributes "
                         "FROM spans WHERE service = %s ORDER BY id", (again,))
    rows_first = sql(db, "SELECT trace_id, span_id, parent_span_id, operation, start_time, "
                         "end_time, duration_ns, status_code, status_message, kind, attributes "
                         "FROM spans WHERE service = %s ORDER BY id", (service,))
    assert rows_again == rows_first
    assert sql(db, "SELECT count(*) FROM agents WHERE hostname = 'ignored-host'") == [(0,)]


# --- all three kinds

KINDS = {
    # route, list key, item factory, refused item, log prefix, table, a column to tell rows apart
    "metric": ("/api/v1/ingest/metrics", "metrics", metric,
               lambda s: metric(s, metric_type="m" * 51), "Error inserting metric: ", "metrics",
               "name"),
    "log": ("/api/v1/ingest/logs", "logs", log_record,
            lambda s: log_record(s, level="l" * 24), "Error inserting log: ", "logs", "message"),
    "span": ("/api/v1/ingest/traces", "spans", span,
             lambda s: span(s, span_id="s" * 33), "Error inserting span: ", "spans", "operation"),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("size,refused", [(3, {1}), (40, {0, 17, 39})])
def test_refused_rows_are_logged_and_skipped(server, db, api_key, kind, size, refused):
    route, key, make, make_refused, prefix, table, column = KINDS[kind]
    service = unique("svc")
    items = []
    for i in range(size):
        item = make_refused(service) if i in refused else make(service)
        item[column] = f"item-{i}"
        items.append(item)
    before = len(log_lines(server, prefix))
    r = server.post(route, json={key: items}, headers=api_key["headers"])
    assert r.status_code == 200 and r.json() == received(size)
    # Every accepted row is stored, in order, and none of the refused ones.
    stored = sql(db, f"SELECT {column} FROM {table} WHERE service = %s ORDER BY id", (service,))
    assert [v for (v,) in stored] == [f"item-{i}" for i in range(size) if i not in refused]
    lines = wait_for_log_lines(server, prefix, before + len(refused))
    time.sleep(0.2)
    lines = log_lines(server, prefix)
    assert len(lines) - before == len(refused), lines[before:]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("body", ['{"%s": []}', "{}", "null", '{"%s": null}'])
def test_empty_batches_store_nothing(server, db, api_key, kind, body):
    route, key, *_ = KINDS[kind]
    text = body % key if "%s" in body else body
    r = server.post(route, data=text, headers={**api_key["headers"],
                                                "Content-Type": "application/json"})
    assert r.status_code == 200 and r.text == '{"count":0,"status":"received"}'
    if kind == "span":
        r = server.post(route, json={"spans": [], "host": "h"}, headers=api_key["headers"])
        assert r.status_code == 200 and r.json() == received(0)


@pytest.mark.parametrize("kind,body,content_type", [
    ("metric", '{"metrics":[{"service":"%s","name":"ok","value":1}]}', "text/plain"),
    ("metric", "", "application/json"),
    ("metric", '{"metrics":[', "application/json"),
    ("metric", '{"metrics":[{"service":"%s","value":1}]} {}', "application/json"),
    ("metric", '{"metrics":[{"service":"%s","value":1},{"service":"%s","value":"12"}]}',
     "application/json"),
    ("metric", '{"metrics":[{"service":"%s","tags":{"a":1}}]}', "application/json"),
    ("metric", '{"metrics":[{"service":"%s","timestamp":"2024-05-06 07:08:09"}]}',
     "application/json"),
    ("metric", '{"metrics":{"service":"%s"}}', "application/json"),
    ("log", '{"logs":[{"service":"%s"},{"service":"%s","level":3}]}', "application/json"),
    ("log", '{"logs":[{"service":"%s","timestamp":1714979289}]}', "application/json"),
    ("span", '{"spans":[{"service":"%s"},{"service":"%s","duration_ns":"5"}]}',
     "application/json"),
    ("span", '{"spans":[{"service":"%s","duration_ns":1.5}]}', "application/json"),
    ("span", '{"spans":[{"service":"%s","attributes":[]}]}', "application/json"),
    ("span", '{"spans":[{"service":"%s"}],"host":5}', "application/json"),
])
def test_bodies_that_cannot_be_decoded_store_nothing(server, db, api_key, kind, body,
                                                     content_type):
    route, _, _, _, _, table, _ = KINDS[kind]
    service = unique("svc")
    r = server.post(route, data=body.replace("%s", service).encode(),
                    headers={**api_key["headers"], "Content-Type": content_type})
    assert r.status_code == 400, r.text
    answer = r.json()
    assert list(answer) == ["error"] and answer["error"]
    if content_type == "text/plain":
        assert answer == {"error": "Unprocessable Entity"}
    assert sql(db, f"SELECT count(*) FROM {table} WHERE service = %s", (service,)) == [(0,)]


@pytest.mark.parametrize("kind", KINDS)
def test_ingestion_needs_authentication(server, db, kind):
    route, key, make, *_ = KINDS[kind]
    service = unique("svc")
    r = server.post(route, json={key: [make(service)]})
    assert r.status_code == 401
    assert sql(db, f"SELECT count(*) FROM {KINDS[kind][5]} WHERE service = %s",
               (service,)) == [(0,)]


# --- a database that cannot be reached

@pytest.fixture(scope="module")
def unreachable_server(start_server):
    """A server whose database port has nobody listening."""
    url = unreachable_database_url()
    return start_server({"DATABASE_URL": url, "JWT_SECRET": JWT_SECRET})


@pytest.mark.parametrize("kind", KINDS)
def test_unreachable_database_answers_503(unreachable_server, kind):
    route, key, make, _, prefix, _, _ = KINDS[kind]
    headers = {"Authorization": "Bearer " + token_for(str(uuid.uuid4()))}
    before = len(log_lines(unreachable_server, prefix))
    r = unreachable_server.post(route, json={key: [make("a"), make("b"), make("c")]},
                                headers=headers)
    assert r.status_code == 503
    assert r.json() == {"error": "Database unavailable"}
    # One line for the outage, not one per row.
    lines = wait_for_log_lines(unreachable_server, prefix, before + 1)
    time.sleep(0.2)
    assert len(log_lines(unreachable_server, prefix)) - before == 1, lines[before:]
    # Decoding still comes first, and empty batches need no database.
    bad = unreachable_server.post(route, data=b"{", headers={**headers,
                                                            "Content-Type": "application/json"})
    assert bad.status_code == 400
    empty = unreachable_server.post(route, json={key: []}, headers=headers)
    assert empty.status_code == 200 and empty.json() == received(0)
