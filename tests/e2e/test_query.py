"""The query API seen from outside: metric series and names, log search, trace search and
detail, the service list and the dashboard overview, against rows written straight into
the database so that every stored value is known."""

import json
import re
from datetime import datetime, timedelta, timezone
from urllib.parse import quote

import pytest

from conftest import JWT_SECRET, db_now, free_port, keys_in_order, parse_time, sql

TIME_TEXT = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)"


@pytest.fixture(autouse=True)
def empty_tables(db):
    sql(db, "TRUNCATE metrics, logs, spans, agents, alerts")


def add_metric(db, at, value, service="system", name="cpu.usage_percent", host="h1"):
    sql(db, "INSERT INTO metrics (timestamp, service, host, name, value) "
            "VALUES (%s, %s, %s, %s, %s)", (at, service, host, name, value))


def add_log(db, at, message, service="api", level="info", host="h1", source="app",
            container_id="", trace_id="", span_id=""):
    sql(db, "INSERT INTO logs (timestamp, service, host, level, message, source, container_id, "
            "trace_id, span_id) VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s)",
        (at, service, host, level, message, source, container_id, trace_id, span_id))


def add_span(db, trace_id, span_id, start, end, service="api", operation="GET /orders",
             parent="", status_code="OK", status_message="", kind="server", duration=None):
    if duration is None:
        duration = int((end - start) / timedelta(microseconds=1)) * 1000
    sql(db, "INSERT INTO spans (trace_id, span_id, parent_span_id, service, operation, start_time, "
            "end_time, duration_ns, status_code, status_message, kind, attributes) "
            "VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, %s, %s, '{\"k\": \"v\"}')",
        (trace_id, span_id, parent, service, operation, start, end, duration, status_code,
         status_message, kind))


# --- metrics


def test_metric_series_defaults_window_and_order(db, get):
    now = db_now(db)
    add_metric(db, now - timedelta(minutes=10), 2.5)
    add_metric(db, now - timedelta(minutes=50), 1.25)
    add_metric(db, now - timedelta(minutes=70), 9.0)           # before the default window
    add_metric(db, now - timedelta(minutes=5), 7.0, service="web")
    add_metric(db, now - timedelta(minutes=5), 7.0, name="mem.used")

    for params in (None, {"service": "", "name": "", "from": "", "to": ""}):
        r = get("/api/v1/metrics", params)
        assert r.status_code == 200, r.text
        body = r.json()
        assert body["count"] == 2
        assert [p["value"] for p in body["metrics"]] == [1.25, 2.5]
        assert keys_in_order(r.text) == [["timestamp", "value"], ["timestamp", "value"],
                                         ["count", "metrics"]]
        times = [parse_time(p["timestamp"]) for p in body["metrics"]]
        assert times == [now - timedelta(minutes=50), now - timedelta(minutes=10)]

    r = get("/api/v1/metrics", {"service": "web", "name": "cpu.usage_percent"})
    assert r.json()["count"] == 1


def test_metric_series_time_forms(db, get):
    epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
    add_metric(db, epoch, 1)
    add_metric(db, epoch + timedelta(seconds=86399), 2)
    add_metric(db, epoch + timedelta(days=1), 3)
    now = db_now(db)
    add_metric(db, now - timedelta(minutes=20), 4)
    add_metric(db, now - timedelta(minutes=40), 5)

    def values(**params):
        r = get("/api/v1/metrics", params)
        assert r.status_code == 200, r.text
        return [p["value"] for p in r.json()["metrics"] or []]

    # Bare integers are Unix seconds; both ends of the window are inclusive.
    assert values(**{"from": "86400", "to": "86400"}) == [3]
    assert values(**{"from": "0", "to": "86399"}) == [1, 2]
    # Durations count back from now; a negative one starts the window in the future.
    assert values(**{"from": "30m"}) == [4]
    assert values(**{"from": "-30m"}) == []
    assert values(**{"from": "1.5h"}) == [5, 4]
    # Unrecognised texts fall back to one hour ago.
    assert values(**{"from": "yesterday"}) == [5, 4]
    # RFC 3339 with an offset: requests sends '+' as %2B, which arrives as '+'.
    exact = (epoch + timedelta(days=1)).astimezone(timezone(timedelta(hours=2)))
    assert values(**{"from": exact.isoformat(), "to": exact.isoformat()}) == [3]
    # A from after to selects nothing, and the empty list is written as null.
    r = get("/api/v1/metrics", {"from": "10m", "to": "50m"})
    assert r.json() == {"count": 0, "metrics": None}


def test_unescaped_plus_in_offset_falls_back_to_default(db, server, admin):
    epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
    add_metric(db, epoch + timedelta(days=1), 3)
    add_metric(db, db_now(db) - timedelta(minutes=5), 4)
    # "1970-01-02T02:00:00+02:00" with a raw '+': read as a blank, so the default hour.
    r = server.get("/api/v1/metrics?from=1970-01-02T02:00:00+02:00&to=" +
                   quote("1970-01-02T02:00:00+02:00", safe=""), headers=admin["headers"])
    assert r.json() == {"count": 0, "metrics": None}
    r = server.get("/api/v1/metrics?from=1970-01-02T02:00:00%2B02:00&to=1970-01-02T00:00:00Z",
                   headers=admin["headers"])
    assert [p["value"] for p in r.json()["metrics"]] == [3]


def test_metric_series_returns_the_earliest_thousand(db, get):
    sql(db, "INSERT INTO metrics (timestamp, service, host, name, value) "
            "SELECT NOW() - interval '50 minutes' + g * interval '1 second', 'system', 'h', "
            "'cpu.usage_percent', g FROM generate_series(1, 1005) g")
    body = get("/api/v1/metrics").json()
    assert body["count"] == 1000 and len(body["metrics"]) == 1000
    assert body["metrics"][0]["value"] == 1 and body["metrics"][-1]["value"] == 1000


def test_metric_names(db, get):
    assert get("/api/v1/metrics/names").json() == {"names": None}
    now = db_now(db)
    add_metric(db, now, 1, name="mem.used")
    add_metric(db, now, 1, name="cpu.usage_percent", service="web")
    add_metric(db, datetime(2001, 1, 1, tzinfo=timezone.utc), 1, name="disk.free")
    add_metric(db, now, 1, name="mem.used", service="db")
    r = get("/api/v1/metrics/names")
    assert r.status_code == 200
    assert r.json() == {"names": ["cpu.usage_percent", "disk.free", "mem.used"]}


# --- logs


def test_log_search_record_shape_and_order(db, get):
    now = db_now(db)
    add_log(db, now - timedelta(minutes=3), "older <b>&", container_id="c-1",
            trace_id="t1", span_id="s1")
    add_log(db, now - timedelta(minutes=1), "newer", source="")
    add_log(db, now - timedelta(hours=2), "outside the window")

    r = get("/api/v1/logs")
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["count"] == 2
    newer, older = body["logs"]
    assert newer["message"] == "newer" and older["message"] == "older <b>&"
    assert "\\u003cb\\u003e\\u0026" in r.text
    # trace and span ids are never read; container_id only when set; source always.
    assert keys_in_order(r.text)[:2] == [
        ["timestamp", "service", "host", "level", "message", "source"],
        ["timestamp", "service", "host", "level", "message", "source", "container_id"]]
    assert newer["source"] == "" and older["container_id"] == "c-1"
    assert parse_time(newer["timestamp"]) == now - timedelta(minutes=1)
    assert {k: older[k] for k in ("service", "host", "level")} == {
        "service": "api", "host": "h1", "level": "info"}


def test_log_search_limits(db, get):
    sql(db, "INSERT INTO logs (timestamp, service, host, level, message, source, container_id) "
            "SELECT NOW() - g * interval '1 second', 'api', 'h', 'info', 'm' || g, '', '' "
            "FROM generate_series(1, 105) g")
    for limit, count in (("", 100), ("abc", 100), ("1.5", 100), ("+3", 3), ("105", 105)):
        body = get("/api/v1/logs", {"limit": limit}).json()
        assert body["count"] == count, limit
    assert get("/api/v1/logs", {"limit": "2"}).json()["logs"][0]["message"] == "m1"
    assert get("/api/v1/logs", {"limit": "0"}).json() == {"count": 0, "logs": None}
    r = get("/api/v1/logs", {"limit": "-1"})
    assert r.status_code == 500
    assert list(r.json()) == ["error"] and "LIMIT" in r.json()["error"]


def test_log_search_filters(db, get):
    now = db_now(db) - timedelta(minutes=1)
    add_log(db, now, "Connection TIMEOUT after 50ms", service="api", level="error")
    add_log(db, now, "read timeout", service="api", level="ERROR")
    add_log(db, now, "Timeout", service="db", level="error")
    add_log(db, now, "took 5 0 ms", service="api", level="error")
    add_log(db, now, "disk 150 full", service="api", level="warn")
    add_log(db, now, "a_b", service="api", level="warn")
    add_log(db, now, "axb", service="api", level="warn")

    def messages(**params):
        r = get("/api/v1/logs", params)
        assert r.status_code == 200, r.text
        return sorted(e["message"] for e in r.json()["logs"] or [])

    assert messages(q="Timeout") == ["Connection TIMEOUT after 50ms", "Timeout", "read timeout"]
    # % and _ in q keep their pattern meaning.
    assert messages(q="50%") == ["Connection TIMEOUT after 50ms", "disk 150 full"]
    assert messages(q="5_0") == ["took 5 0 ms"]
    assert messages(q="a_b") == ["a_b", "axb"]
    assert messages(q="a\\_b") == ["a_b"]
    # service and level match exactly, letter case included.
    assert messages(level="error") == ["Connection TIMEOUT after 50ms", "Timeout", "took 5 0 ms"]
    assert messages(service="API") == []
    assert messages(service="api", q="timeout") == ["Connection TIMEOUT after 50ms",
                                                   "read timeout"]
    assert messages(service="api", level="error", q="ms") == [
        "Connection TIMEOUT after 50ms", "took 5 0 ms"]
    assert messages(q="x' OR '1'='1") == []
    r = get("/api/v1/logs", {"from": "1m", "to": "1h"})
    assert r.json() == {"count": 0, "logs": None}


def test_log_rows_with_null_columns_are_skipped(db, get):
    now = db_now(db) - timedelta(minutes=1)
    add_log(db, now, "kept")
    sql(db, "INSERT INTO logs (timestamp, service, host, message) VALUES (%s, 'api', 'h', 'x')",
        (now,))
    assert [e["message"] for e in get("/api/v1/logs").json()["logs"]] == ["kept"]


# --- traces


def test_trace_search_groups_by_service_and_operation(db, get):
    t0 = db_now(db) - timedelta(minutes=10)
    add_span(db, "trace-1", "root", t0, t0 + timedelta(milliseconds=100))
    add_span(db, "trace-1", "child", t0 + timedelta(milliseconds=10),
             t0 + timedelta(milliseconds=20), service="db", operation="SELECT", parent="root")
    add_span(db, "trace-1", "child2", t0 + timedelta(milliseconds=30),
             t0 + timedelta(milliseconds=70), service="db", operation="SELECT", parent="root")
    add_span(db, "trace-2", "r2", t0 + timedelta(minutes=1), t0 + timedelta(minutes=2))
    add_span(db, "trace-old", "r3", t0 - timedelta(hours=2), t0 - timedelta(hours=2))

    r = get("/api/v1/traces")
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["count"] == 3
    assert keys_in_order(r.text)[0] == ["duration_ns", "operation", "service", "start_time",
                                        "trace_id"]
    assert [(t["trace_id"], t["service"], t["operation"]) for t in body["traces"]] == [
        ("trace-2", "api", "GET /orders"), ("trace-1", "db", "SELECT"),
        ("trace-1", "api", "GET /orders")]
    db_group = body["traces"][1]
    # The longest single span, and the earliest start, of the group.
    assert db_group["duration_ns"] == 40_000_000
    assert parse_time(db_group["start_time"]) == t0 + timedelta(milliseconds=10)

    services = get("/api/v1/traces", {"service": "db"}).json()
    assert [t["trace_id"] for t in services["traces"]] == ["trace-1"]
    assert get("/api/v1/traces", {"limit": "1"}).json()["count"] == 1
    assert get("/api/v1/traces", {"limit": "0"}).json() == {"count": 0, "traces": None}
    assert get("/api/v1/traces", {"limit": "-1"}).status_code == 500
    assert get("/api/v1/traces", {"from": "3h", "limit": "x"}).json()["count"] == 4


def test_trace_detail(db, get):
    t0 = db_now(db) - timedelta(minutes=10)
    add_span(db, "Trace-A", "root", t0, t0 + timedelta(milliseconds=100))
    add_span(db, "Trace-A", "child", t0 + timedelta(milliseconds=10),
             t0 + timedelta(milliseconds=20), service="db", operation="SELECT", parent="root",
             status_code="ERROR", status_message="deadlock")
    add_span(db, "trace-a", "other", t0, t0)

    r = get("/api/v1/traces/Trace-A")
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["duration_ns", "spans", "start_time", "trace_id"]
    assert body["trace_id"] == "Trace-A"
    # End of the span that starts last minus the start of the first one.
    assert body["duration_ns"] == 20_000_000
    assert parse_time(body["start_time"]) == t0
    root, child = body["spans"]
    assert keys_in_order(r.text)[0] == ["trace_id", "span_id", "service", "operation",
                                        "start_time", "end_time", "duration_ns", "status_code",
                                        "kind"]
    assert root["span_id"] == "root" and root["duration_ns"] == 100_000_000
    assert child["parent_span_id"] == "root" and child["status_message"] == "deadlock"
    assert "attributes" not in child

    missing = get("/api/v1/traces/no-such-trace")
    assert missing.status_code == 404
    assert missing.json() == {"error": "trace not found"}


def test_trace_detail_edge_rows(db, get):
    t0 = db_now(db) - timedelta(minutes=10)
    # NULL parent and status message read as empty; a NULL duration makes the row unreadable.
    sql(db, "INSERT INTO spans (trace_id, span_id, service, operation, start_time, end_time, "
            "duration_ns, status_code, kind) VALUES ('t-null', 'a', 's', 'op', %s, %s, 5, 'OK', "
            "'server'), ('t-null', 'b', 's', 'op', %s, %s, NULL, 'OK', 'server')",
        (t0, t0 + timedelta(seconds=1), t0 + timedelta(seconds=2), t0 + timedelta(seconds=3)))
    body = get("/api/v1/traces/t-null").json()
    assert [s["span_id"] for s in body["spans"]] == ["a"]
    assert "parent_span_id" not in body["spans"][0] and "status_message" not in body["spans"][0]
    assert body["duration_ns"] == 1_000_000_000

    sql(db, "INSERT INTO spans (trace_id, span_id, service, operation, start_time, end_time) "
            "VALUES ('t-unreadable', 'a', 's', 'op', %s, %s)", (t0, t0))
    assert get("/api/v1/traces/t-unreadable").status_code == 404

    # The last span by start ends before the first starts: a negative duration.
    add_span(db, "t-neg", "a", t0, t0 + timedelta(seconds=10))
    add_span(db, "t-neg", "b", t0 + timedelta(seconds=5), t0 - timedelta(seconds=1),
             duration=0)
    assert get("/api/v1/traces/t-neg").json()["duration_ns"] == -1_000_000_000


def test_services_union(db, get):
    assert get("/api/v1/services").json() == {"services": None}
    now = db_now(db)
    add_metric(db, now, 1, service="web")
    add_metric(db, now, 1, service="api")
    add_span(db, "t", "s", now, now, service="api")
    add_span(db, "t", "s2", now, now, service="checkout")
    add_log(db, now, "only logs", service="logger")
    r = get("/api/v1/services")
    assert r.status_code == 200
    assert r.json() == {"services": ["api", "checkout", "web"]}


# --- overview


def test_overview_counts(db, get):
    r = get("/api/v1/dashboard/overview")
    assert r.status_code == 200, r.text
    body = r.json()
    assert keys_in_order(r.text) == [["active", "total"], ["firing"], ["count"],
                                     ["agents", "alerts", "services", "timestamp"]]
    assert {k: body[k] for k in ("agents", "alerts", "services")} == {
        "agents": {"active": 0, "total": 0}, "alerts": {"firing": 0}, "services": {"count": 0}}
    assert re.fullmatch(TIME_TEXT, body["timestamp"])
    stamp = parse_time(body["timestamp"])
    assert abs(stamp - datetime.now(timezone.utc)) < timedelta(seconds=30)

    sql(db, "INSERT INTO agents (hostname, status) VALUES ('a', 'active'), ('b', 'inactive'), "
            "('c', 'active')")
    sql(db, "INSERT INTO alerts (name, status) VALUES ('x', 'firing'), ('y', 'resolved')")
    now = db_now(db)
    add_metric(db, now, 1, service="web")
    add_metric(db, now, 1, service="web")
    add_metric(db, now, 1, service="api")
    add_span(db, "t", "s", now, now, service="spans-only")
    add_log(db, now, "m", service="logs-only")
    body = get("/api/v1/dashboard/overview").json()
    assert {k: body[k] for k in ("agents", "alerts", "services")} == {
        "agents": {"active": 2, "total": 3}, "alerts": {"firing": 1}, "services": {"count": 2}}


def test_overview_reports_a_failed_count(db, get):
    sql(db, "ALTER TABLE alerts RENAME TO alerts_moved")
    try:
        r = get("/api/v1/dashboard/overview")
        assert r.status_code == 500
        assert list(r.json()) == ["error"] and "alerts" in r.json()["error"]
    finally:
        sql(db, "ALTER TABLE alerts_moved RENAME TO alerts")
    assert get("/api/v1/dashboard/overview").status_code == 200


def test_database_down_answers_500(start_server, admin):
    # Tokens are checked without the database, so the handlers themselves meet the outage.
    down = start_server({"DATABASE_URL": f"postgres://kelvra@127.0.0.1:{free_port()}/none",
                         "JWT_SECRET": JWT_SECRET})
    for path in ("/api/v1/metrics", "/api/v1/metrics/names", "/api/v1/logs", "/api/v1/traces",
                 "/api/v1/traces/x", "/api/v1/services", "/api/v1/dashboard/overview"):
        r = down.get(path, headers=admin["headers"])
        assert r.status_code == 500, path
        assert list(r.json()) == ["error"] and r.json()["error"], path


# --- time parameters beyond what the database stores


@pytest.mark.parametrize("far_past, far_future", [
    ("-62135596801", "99999999999999"),                    # just before year 1; year 3170843
    ("-9223372036854775807", "9223372036854775806"),
    ("-9223372036854775808", "9223372036854775807"),
    ("-210866803201", "9224318016000"),                    # one second past either end
])
def test_time_parameters_beyond_the_stored_range_select_up_to_its_ends(db, get, far_past,
                                                                       far_future):
    first = datetime(1, 1, 1, tzinfo=timezone.utc)
    last = datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=timezone.utc)
    recent = db_now(db) - timedelta(minutes=5)
    moments = {"first": first, "recent": recent, "last": last}
    for i, (label, at) in enumerate(moments.items()):
        add_metric(db, at, i)
        add_log(db, at, label)
        add_span(db, "trace-" + label, "s" + label, at, at)

    def selected(**params):
        out = {}
        for path, key, pick in (("/api/v1/metrics", "metrics",
                                 lambda m: list(moments)[int(m["value"])]),
                                ("/api/v1/logs", "logs", lambda m: m["message"]),
                                ("/api/v1/traces", "traces", lambda t: t["trace_id"][6:])):
            r = get(path, params)
            assert r.status_code == 200, (path, params, r.text)
            out[key] = sorted(pick(item) for item in r.json()[key] or [])
        return out

    def every(*labels):
        return {key: sorted(labels) for key in ("metrics", "logs", "traces")}

    assert selected(**{"from": far_past, "to": far_future}) == every("first", "recent", "last")
    assert selected(**{"from": far_past}) == every("first", "recent")
    assert selected(**{"from": far_past, "to": "0001-01-01T00:00:00Z"}) == every("first")
    assert selected(**{"from": "1m", "to": far_future}) == every("last")
    assert selected(**{"to": far_past}) == every()
    assert selected(**{"from": far_future, "to": far_future}) == every()


# Bytes that are not UTF-8 in a query value are read as U+FFFD, so the request answers as for
# any value that matches nothing, not with the database's refusal.
@pytest.mark.parametrize("path, query", [
    ("/api/v1/logs", "service=%FF"),
    ("/api/v1/logs", "level=%C3"),
    ("/api/v1/logs", "q=time%FFout"),
    ("/api/v1/logs", "trace_id=%FF%FE"),
    ("/api/v1/logs", "host=h%80"),
    ("/api/v1/logs", "attr.k%FF=v"),
    ("/api/v1/logs", "attr.k=%ED%A0%80"),
    ("/api/v1/traces", "service=%FF"),
    ("/api/v1/traces", "operation=GET%20%FF"),
    ("/api/v1/traces", "attr.http.method=%FF"),
    ("/api/v1/traces", "group=trace&service=%FF"),
    ("/api/v1/metrics", "service=%FF"),
    ("/api/v1/metrics", "name=cpu.%FF"),
    ("/api/v1/metrics", "host=%FF"),
    ("/api/v1/metrics", "group_by=%FF"),
    ("/api/v1/alerts", "status=%FF"),
])
def test_invalid_utf8_in_query_values_reads_as_replacement_character(db, server, admin, path,
                                                                      query):
    now = db_now(db)
    add_metric(db, now - timedelta(minutes=1), 1)
    add_log(db, now - timedelta(minutes=1), "timeout")
    add_span(db, "t1", "s1", now - timedelta(minutes=1), now - timedelta(seconds=59))
    r = server.get(f"{path}?{query}", headers=admin["headers"])
    assert r.status_code == 200, r.text
    repaired = re.sub(r"%(C3|ED%A0|[89A-F][0-9A-F])", "%EF%BF%BD", query)
    assert r.text == server.get(f"{path}?{repaired}", headers=admin["headers"]).text
