"""Trace and log search filters, one summary per trace, and span attributes in the trace
detail, against rows written straight into the database (and spans sent over OTLP where the
stored attributes matter)."""

import json
from datetime import datetime, timedelta

import pytest
from psycopg2.extras import Json

from conftest import db_now, keys_in_order, parse_time, sql


@pytest.fixture(autouse=True)
def empty_tables(db):
    sql(db, "TRUNCATE logs, spans")


def ms(n):
    return timedelta(milliseconds=n)


def add_span(db, trace_id, span_id, start, end, service="api", operation="GET /orders",
             parent="", status="OK", attributes=None, duration=None):
    """A span as agents store it; `parent` None stores NULL, `attributes` None stores NULL."""
    if duration is None:
        duration = int((end - start) / timedelta(microseconds=1)) * 1000
    sql(db, "INSERT INTO spans (trace_id, span_id, parent_span_id, service, operation, "
            "start_time, end_time, duration_ns, status_code, status_message, kind, attributes) "
            "VALUES (%s, %s, %s, %s, %s, %s, %s, %s, %s, '', 'server', %s)",
        (trace_id, span_id, parent, service, operation, start, end, duration, status,
         None if attributes is None else Json(attributes)))


def add_log(db, at, message, service="api", host="h1", level="info", trace_id="",
            attributes=None):
    sql(db, "INSERT INTO logs (timestamp, service, host, level, message, trace_id, span_id, "
            "source, container_id, attributes) VALUES (%s, %s, %s, %s, %s, %s, '', 'app', '', %s)",
        (at, service, host, level, message, trace_id,
         None if attributes is None else Json(attributes)))


# --- trace search, per service and operation


@pytest.fixture
def traced(db):
    """Three traces in the last hour and one before it."""
    t0 = db_now(db) - timedelta(minutes=10)
    add_span(db, "t-fast", "f1", t0, t0 + ms(10),
             attributes={"http.method": "GET", "http.status_code": "200"})
    add_span(db, "t-fast", "f2", t0 + ms(1), t0 + ms(6), service="db", operation="SELECT",
             parent="f1")
    add_span(db, "t-fast", "f3", t0 + ms(6), t0 + ms(46), service="db", operation="SELECT",
             parent="f1")
    # Agents send free-text statuses and JSON numbers and booleans.
    add_span(db, "t-slow", "s1", t0 + ms(100), t0 + ms(1600), status="Error",
             attributes={"http.method": "GET", "http.status_code": 500, "retry": True})
    add_span(db, "t-slow", "s2", t0 + ms(110), t0 + ms(1510), service="db", operation="SELECT",
             parent="s1", status="UNSET")
    add_span(db, "t-unset", "u1", t0 + ms(200), t0 + ms(500), service="web",
             operation="POST /cart", status=None)
    add_span(db, "t-unset", "u2", t0 + ms(210), t0 + ms(220), service="web",
             operation="render", parent="u1", status="")
    add_span(db, "t-old", "o1", t0 - timedelta(hours=2), t0 - timedelta(hours=2) + ms(5000),
             status="ERROR")
    return t0


FAST_API = ("t-fast", "api", "GET /orders")
FAST_DB = ("t-fast", "db", "SELECT")
SLOW_API = ("t-slow", "api", "GET /orders")
SLOW_DB = ("t-slow", "db", "SELECT")
UNSET_ROOT = ("t-unset", "web", "POST /cart")
UNSET_CHILD = ("t-unset", "web", "render")


@pytest.mark.parametrize("params, rows", [
    ({}, {FAST_API, FAST_DB, SLOW_API, SLOW_DB, UNSET_ROOT, UNSET_CHILD}),
    # Duration bounds are inclusive and apply to each span.
    ({"min_duration": "1.4s"}, {SLOW_API, SLOW_DB}),
    ({"min_duration": "1s", "max_duration": "1450ms"}, {SLOW_DB}),
    ({"max_duration": "10ms"}, {FAST_API, FAST_DB, UNSET_CHILD}),
    ({"status": "error"}, {SLOW_API}),
    ({"status": "ERROR", "from": "3h"}, {SLOW_API, ("t-old", "api", "GET /orders")}),
    ({"status": "ok"}, {FAST_API, FAST_DB}),
    # unset also matches a missing or empty status.
    ({"status": "unset"}, {SLOW_DB, UNSET_ROOT, UNSET_CHILD}),
    ({"operation": "SELECT"}, {FAST_DB, SLOW_DB}),
    ({"operation": "select"}, set()),
    # A text, or a number or boolean equal to the value.
    ({"attr.http.status_code": "200"}, {FAST_API}),
    ({"attr.http.status_code": "500"}, {SLOW_API}),
    ({"attr.http.status_code": "500.0"}, {SLOW_API}),
    # A value stored as text matches only as that text.
    ({"attr.http.status_code": "2e2"}, set()),
    ({"attr.retry": "true"}, {SLOW_API}),
    ({"attr.retry": "false"}, set()),
    ({"attr.http.method": "GET"}, {FAST_API, SLOW_API}),
    ({"attr.http.method": "get"}, set()),
    ({"attr.no.such.key": ""}, set()),
    # All filters hold for one span.
    ({"attr.http.method": "GET", "attr.http.status_code": "200"}, {FAST_API}),
    ({"service": "api", "status": "error", "min_duration": "1s", "attr.retry": "true"},
     {SLOW_API}),
    ({"status": "error", "operation": "SELECT"}, set()),
    ({"service": "db", "attr.http.method": "GET"}, set()),
])
def test_trace_search_filters(get, traced, params, rows):
    r = get("/api/v1/traces", params)
    assert r.status_code == 200, r.text
    found = [(t["trace_id"], t["service"], t["operation"]) for t in r.json()["traces"] or []]
    assert len(found) == len(set(found))
    assert set(found) == rows


def test_trace_search_rows_are_summed_over_matching_spans(get, traced):
    both = {(t["service"], t["operation"]): t for t in
            get("/api/v1/traces", {"service": "db"}).json()["traces"]
            if t["trace_id"] == "t-fast"}
    assert both[("db", "SELECT")]["duration_ns"] == 40_000_000
    short = get("/api/v1/traces", {"service": "db", "max_duration": "10ms"}).json()["traces"]
    assert len(short) == 1 and short[0]["duration_ns"] == 5_000_000
    assert short[0]["start_time"] == both[("db", "SELECT")]["start_time"]


def test_trace_search_lists_the_newest_rows_whatever_their_trace_start(db, get):
    """A row starts with its earliest span in the window, so a long trace's late operation
    outranks traces that started after the long one, its early operation keeps its early start
    despite a later span, and rows starting at the same instant go by trace, service and
    operation."""
    t0 = db_now(db) - timedelta(minutes=40)
    add_span(db, "t-long", "l1", t0, t0 + timedelta(minutes=35), operation="GET /report")
    add_span(db, "t-long", "l2", t0 + timedelta(minutes=25), t0 + timedelta(minutes=26),
             operation="GET /report", parent="l1")
    add_span(db, "t-long", "l3", t0 + timedelta(minutes=30), t0 + timedelta(minutes=31),
             service="worker", operation="export", parent="l1")
    add_span(db, "t-b", "b1", t0 + timedelta(minutes=10), t0 + timedelta(minutes=11))
    add_span(db, "t-a", "a1", t0 + timedelta(minutes=10), t0 + timedelta(minutes=11))
    add_span(db, "t-a", "a2", t0 + timedelta(minutes=10), t0 + timedelta(minutes=10, seconds=1),
             service="db", operation="SELECT", parent="a1")
    add_span(db, "t-c", "c1", t0 + timedelta(minutes=20), t0 + timedelta(minutes=21))
    newest_first = [
        ("t-long", "worker", "export", t0 + timedelta(minutes=30)),
        ("t-c", "api", "GET /orders", t0 + timedelta(minutes=20)),
        ("t-a", "api", "GET /orders", t0 + timedelta(minutes=10)),
        ("t-a", "db", "SELECT", t0 + timedelta(minutes=10)),
        ("t-b", "api", "GET /orders", t0 + timedelta(minutes=10)),
        ("t-long", "api", "GET /report", t0),
    ]
    for limit in range(1, len(newest_first) + 2):
        r = get("/api/v1/traces", {"limit": str(limit)})
        assert r.status_code == 200, r.text
        found = [(t["trace_id"], t["service"], t["operation"], parse_time(t["start_time"]))
                 for t in r.json()["traces"]]
        assert found == newest_first[:limit], limit
    report = get("/api/v1/traces", {"limit": "10"}).json()["traces"][-1]
    assert report["duration_ns"] == 35 * 60 * 10**9


def test_empty_new_parameters_change_nothing(server, admin, traced):
    plain = server.get("/api/v1/traces", headers=admin["headers"])
    empty = server.get("/api/v1/traces?min_duration=&max_duration=&status=&operation=&group=",
                       headers=admin["headers"])
    assert plain.status_code == empty.status_code == 200
    assert empty.text == plain.text


# --- one summary per trace


def summaries(get, **params):
    r = get("/api/v1/traces", dict(params, group="trace"))
    assert r.status_code == 200, r.text
    return r


def test_group_by_trace_fields(db, get):
    t0 = db_now(db) - timedelta(minutes=10)
    # The root starts after a child: it is the span without a parent that counts.
    add_span(db, "t-rooted", "a1", t0 + ms(2), t0 + ms(100), service="api",
             operation="GET /checkout")
    add_span(db, "t-rooted", "a2", t0, t0 + ms(90), service="db", operation="SELECT",
             parent="a1", status="ERROR")
    add_span(db, "t-rooted", "a3", t0 + ms(140), t0 + ms(150), service="cache",
             operation="GET", parent="a1", status="error")
    add_span(db, "t-rooted", "a4", t0 + ms(20), t0 + ms(30), service="db", operation="SELECT",
             parent="a1")
    # No span without a parent: the earliest is the root.
    add_span(db, "t-orphans", "b1", t0 + ms(5000), t0 + ms(5500), service="late",
             operation="late-op", parent="gone")
    add_span(db, "t-orphans", "b2", t0 + ms(4000), t0 + ms(4100), service="early",
             operation="early-op", parent="gone")
    # A NULL parent is no parent either.
    add_span(db, "t-null-parent", "c1", t0 + ms(9000), t0 + ms(9001), service="z",
             operation="zz", parent=None)
    add_span(db, "t-null-parent", "c2", t0 + ms(8000), t0 + ms(8500), service="y",
             operation="yy", parent="c1")

    r = summaries(get)
    body = r.json()
    assert body["count"] == 3
    assert keys_in_order(r.text)[0] == ["duration_ns", "error_count", "root_operation",
                                        "root_service", "services", "span_count", "start_time",
                                        "trace_id"]
    # Newest first by the earliest span start.
    assert [t["trace_id"] for t in body["traces"]] == ["t-null-parent", "t-orphans", "t-rooted"]
    nulls, orphans, rooted = body["traces"]
    assert {k: v for k, v in rooted.items() if k != "start_time"} == {
        "duration_ns": 150_000_000, "error_count": 2, "root_operation": "GET /checkout",
        "root_service": "api", "services": ["api", "cache", "db"], "span_count": 4,
        "trace_id": "t-rooted"}
    starts = dict(sql(db, "SELECT trace_id, MIN(start_time) FROM spans GROUP BY trace_id"))
    assert datetime.fromisoformat(rooted["start_time"]) == starts["t-rooted"]
    assert (orphans["root_service"], orphans["root_operation"]) == ("early", "early-op")
    assert orphans["duration_ns"] == 1_500_000_000 and orphans["error_count"] == 0
    assert orphans["services"] == ["early", "late"]
    assert (nulls["root_service"], nulls["root_operation"]) == ("z", "zz")
    assert nulls["duration_ns"] == 1_001_000_000

    assert [t["trace_id"] for t in summaries(get, limit="2").json()["traces"]] == [
        "t-null-parent", "t-orphans"]
    assert summaries(get, limit="0").json() == {"count": 0, "traces": None}

    # A filter picks traces; the summary is still of the whole trace.
    errors = summaries(get, status="error").json()["traces"]
    assert [t["trace_id"] for t in errors] == ["t-rooted"] and errors[0]["span_count"] == 4
    assert [t["trace_id"] for t in summaries(get, service="early").json()["traces"]] == [
        "t-orphans"]
    assert summaries(get, service="cache", status="ok").json()["traces"] is None

    # Duration bounds apply to the trace, not to one of its spans (none is 150ms long).
    assert [t["trace_id"] for t in summaries(get, min_duration="150ms").json()["traces"]] == [
        "t-null-parent", "t-orphans", "t-rooted"]
    assert [t["trace_id"] for t in summaries(get, min_duration="1s").json()["traces"]] == [
        "t-null-parent", "t-orphans"]
    assert [t["trace_id"] for t in summaries(get, max_duration="150ms").json()["traces"]] == [
        "t-rooted"]
    assert [t["trace_id"] for t in summaries(get, min_duration="1s", max_duration="1.2s",
                                             service="y").json()["traces"]] == ["t-null-parent"]
    assert summaries(get, min_duration="120ms", status="error",
                     service="api").json()["traces"] is None
    # Per span, nothing is that long.
    assert get("/api/v1/traces", {"min_duration": "150ms", "service": "db"}).json() == {
        "count": 0, "traces": None}


def test_group_by_trace_counts_spans_outside_the_window(db, get):
    now = db_now(db)
    add_span(db, "t-long", "r", now - timedelta(hours=2), now - ms(1000), service="batch",
             operation="nightly")
    add_span(db, "t-long", "c", now - timedelta(minutes=5), now - timedelta(minutes=4),
             service="db", operation="COPY", parent="r")
    traces = summaries(get).json()["traces"]
    assert len(traces) == 1
    t = traces[0]
    assert (t["root_service"], t["span_count"], t["services"]) == ("batch", 2, ["batch", "db"])
    assert t["duration_ns"] == (2 * 3600 - 1) * 10**9


# --- trace detail with attributes


def test_trace_detail_with_attributes(db, get, server, api_key):
    trace = "5b8efff798038103d269b633813fc60c"
    span = {"traceId": trace, "spanId": "eee19b7ec3c1b174", "name": "GET /", "kind": 2,
            "startTimeUnixNano": "1700000000000000000", "endTimeUnixNano": "1700000000250000000",
            "attributes": [{"key": "http.method", "value": {"stringValue": "GET"}},
                           {"key": "http.status_code", "value": {"intValue": "200"}}],
            "events": [{"name": "retry", "timeUnixNano": "1700000000000000005",
                        "attributes": [{"key": "attempt", "value": {"intValue": "2"}}]}]}
    bare = {"traceId": trace, "spanId": "eee19b7ec3c1b175", "parentSpanId": "eee19b7ec3c1b174",
            "name": "db", "startTimeUnixNano": "1700000000000001000",
            "endTimeUnixNano": "1700000000000002000"}
    body = {"resourceSpans": [{"resource": {"attributes": [
        {"key": "service.name", "value": {"stringValue": "shop"}}]},
        "scopeSpans": [{"scope": {"name": "lib", "version": "1.0"}, "spans": [span]},
                       {"spans": [bare]}]}]}
    r = server.post("/v1/traces", json=body, headers=api_key["headers"])
    assert r.status_code == 200, r.text
    start = sql(db, "SELECT start_time FROM spans WHERE trace_id = %s LIMIT 1", (trace,))[0][0]
    add_span(db, trace, "sql-null", start + ms(1), start + ms(2), parent="x")

    plain = get(f"/api/v1/traces/{trace}")
    assert plain.status_code == 200 and "attributes" not in plain.text
    assert get(f"/api/v1/traces/{trace}", {"attributes": "false"}).text == plain.text

    r = get(f"/api/v1/traces/{trace}", {"attributes": "true"})
    assert r.status_code == 200, r.text
    spans = r.json()["spans"]
    assert [s["span_id"] for s in spans] == ["eee19b7ec3c1b174", "eee19b7ec3c1b175",
                                             "sql-null"]
    assert spans[0]["attributes"] == {
        "http.method": "GET", "http.status_code": "200", "otel.library.name": "lib",
        "otel.library.version": "1.0",
        "span.events": [{"name": "retry", "time": "2023-11-14T22:13:20.000000005Z",
                         "attributes": {"attempt": "2"}}]}
    # Stored as JSON null (sent without attributes) or NULL: an empty object.
    assert spans[1]["attributes"] == {} and spans[2]["attributes"] == {}
    # The same answer as without, plus "attributes" last in each span.
    without = plain.json()
    assert {k: v for k, v in r.json().items() if k != "spans"} == {
        k: v for k, v in without.items() if k != "spans"}
    span_keys = [keys for keys in keys_in_order(r.text) if keys[:1] == ["trace_id"]]
    assert len(span_keys) == 3
    for with_attrs, plain_span, keys in zip(spans, without["spans"], span_keys):
        assert {k: v for k, v in with_attrs.items() if k != "attributes"} == plain_span
        assert keys == list(plain_span) + ["attributes"]

    assert get("/api/v1/traces/no-such-trace", {"attributes": "true"}).status_code == 404


# --- log search


def test_log_filters(db, get):
    now = db_now(db) - timedelta(minutes=1)
    add_log(db, now, "checkout failed", trace_id="trace-a", host="web-1",
            attributes={"k8s.pod": "web-1-abc", "pct": 93, "cold": True})
    add_log(db, now - ms(1), "checkout retried", trace_id="trace-a", host="web-2",
            attributes={"k8s.pod": "web-2-def", "pct": "93"})
    add_log(db, now - ms(2), "cache warm", trace_id="trace-b", host="web-1", level="debug",
            attributes={"k8s.pod": "web-1-abc"})
    add_log(db, now - ms(3), "agent line", host="web-1")

    def messages(**params):
        r = get("/api/v1/logs", params)
        assert r.status_code == 200, r.text
        return [e["message"] for e in r.json()["logs"] or []]

    assert messages(trace_id="trace-a") == ["checkout failed", "checkout retried"]
    assert messages(trace_id="TRACE-A") == []
    assert messages(host="web-1") == ["checkout failed", "cache warm", "agent line"]
    assert messages(host="web") == []
    assert messages(**{"attr.k8s.pod": "web-1-abc"}) == ["checkout failed", "cache warm"]
    assert messages(**{"attr.pct": "93"}) == ["checkout failed", "checkout retried"]
    assert messages(**{"attr.pct": "93.00"}) == ["checkout failed"]
    assert messages(**{"attr.cold": "true"}) == ["checkout failed"]
    assert messages(**{"attr.cold": "True"}) == []
    # Combined with each other and with the older filters.
    assert messages(**{"trace_id": "trace-a", "host": "web-2"}) == ["checkout retried"]
    assert messages(**{"host": "web-1", "attr.k8s.pod": "web-1-abc", "level": "debug"}) == [
        "cache warm"]
    assert messages(**{"q": "CHECKOUT", "attr.pct": "93", "host": "web-1"}) == [
        "checkout failed"]
    assert messages(**{"trace_id": "trace-b", "q": "checkout"}) == []
    # Empty values are no filters.
    assert len(messages(trace_id="", host="")) == 4


# --- bad input


@pytest.mark.parametrize("path, params, error", [
    ("/api/v1/traces", {"min_duration": "fast"}, "Invalid min_duration: must be a duration, e.g. 250ms"),
    ("/api/v1/traces", {"min_duration": "250"}, "Invalid min_duration: must be a duration, e.g. 250ms"),
    ("/api/v1/traces", {"max_duration": "1 s"}, "Invalid max_duration: must be a duration, e.g. 250ms"),
    ("/api/v1/traces", {"status": "failed"}, "Invalid status: must be one of error, ok, unset"),
    ("/api/v1/traces", {"group": "service"}, "Invalid group: must be trace"),
    ("/api/v1/traces", {"group": "trace", "status": "x"},
     "Invalid status: must be one of error, ok, unset"),
    ("/api/v1/traces", {"attr.": "x"}, "Invalid attribute filter: use attr.KEY=VALUE"),
    ("/api/v1/traces", {"group": "trace", "attr.": ""},
     "Invalid attribute filter: use attr.KEY=VALUE"),
    ("/api/v1/logs", {"attr.": "x"}, "Invalid attribute filter: use attr.KEY=VALUE"),
    ("/api/v1/traces/some-trace", {"attributes": "yes"},
     "Invalid attributes: must be true or false"),
])
def test_bad_input_answers_400_naming_the_parameter(get, path, params, error):
    r = get(path, params)
    assert r.status_code == 400, r.text
    assert r.headers["Content-Type"] == "application/json"
    assert r.json() == {"error": error}


def test_older_parameters_stay_lenient_beside_new_ones(get, traced):
    r = get("/api/v1/traces", {"limit": "many", "from": "soon", "status": "ok"})
    assert r.status_code == 200 and r.json()["count"] == 2
    r = get("/api/v1/traces", {"limit": "x", "group": "trace"})
    assert r.status_code == 200 and r.json()["count"] == 3
