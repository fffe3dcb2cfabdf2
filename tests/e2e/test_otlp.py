"""The OTLP/HTTP trace receiver with JSON bodies seen from outside: media types, compressed bodies, the
stored span rows, refused spans and a database that cannot be reached."""

import datetime
import gzip
import json
import time
import uuid

import pytest

from conftest import JWT_SECRET, sql, token_for, unreachable_database_url

UTC = datetime.timezone.utc
INT64_MAX = 9223372036854775807


def unique(prefix):
    return prefix + "-" + uuid.uuid4().hex[:10]


def log_lines(server, marker):
    return [line for line in server.stderr().splitlines() if marker in line]


def new_log_lines(server, marker, before, expect, timeout=5):
    """Lines with the marker written after `before` were counted; waits for `expect` of them
    and a little longer, so that too many are noticed as well."""
    deadline = time.time() + timeout
    while time.time() < deadline and len(log_lines(server, marker)) - before < expect:
        time.sleep(0.05)
    time.sleep(0.2)
    return log_lines(server, marker)[before:]


def attr(key, **value):
    return {"key": key, "value": value}


def resource(service=None, *extra):
    attributes = [attr("service.name", stringValue=service)] if service is not None else []
    return {"attributes": attributes + list(extra)}


def otlp_span(name, trace_id=None, span_id=None, **fields):
    span = {"traceId": trace_id or uuid.uuid4().hex, "spanId": span_id or uuid.uuid4().hex[:16],
            "name": name, "kind": 2, "startTimeUnixNano": "1700000000000000000",
            "endTimeUnixNano": "1700000000250000000"}
    span.update(fields)
    return span


def export(*resource_spans):
    return {"resourceSpans": list(resource_spans)}


def post(server, api_key, body, content_type="application/json", encoding=None, raw=None):
    data = raw if raw is not None else json.dumps(body).encode()
    headers = dict(api_key["headers"])
    if content_type is not None:
        headers["Content-Type"] = content_type
    if encoding:
        headers["Content-Encoding"] = encoding
    return server.post("/v1/traces", data=data, headers=headers)


def rows_of(db, where, value):
    return sql(db, "SELECT trace_id, span_id, parent_span_id, service, operation, start_time, "
                   "end_time, duration_ns, status_code, status_message, kind, attributes "
                   f"FROM spans WHERE {where} = %s ORDER BY id", (value,))


def test_spans_are_converted_and_stored(server, db, api_key):
    service = unique("svc")
    trace = uuid.uuid4().hex
    body = export({
        "resource": resource(service, attr("host.name", stringValue="h1")),
        "scopeSpans": [
            {"scope": {"name": "tracer", "version": "1.0"}, "spans": [
                otlp_span("root", trace_id="  " + trace.upper() + " ", span_id=" AAAABBBBCCCCDDDD",
                          parentSpanId="", kind=2, status={"code": 1, "message": "fine"},
                          attributes=[attr("http.status_code", intValue="200"),
                                      attr("ratio", doubleValue=0.5),
                                      attr("zero", doubleValue=0), attr("no", boolValue=False),
                                      attr("yes", boolValue=True),
                                      attr("list", arrayValue={"values": [
                                          {"stringValue": "a"}, {"intValue": "7"}]}),
                                      attr("empty", arrayValue={"values": []})]),
                otlp_span("child", trace_id=trace, span_id="1111222233334444",
                          parentSpanId="AAAABBBBCCCCDDDD", kind=3, status={"code": 2},
                          events=[{"name": "retry", "timeUnixNano": "1700000000100000000",
                                   "attributes": [attr("attempt", intValue="2")]},
                                  {"name": "done", "timeUnixNano": "1700000000200000000"}]),
            ]},
            {"scope": {"version": "9"}, "spans": [
                otlp_span("bare", trace_id=trace, span_id="5555666677778888", kind=9,
                          startTimeUnixNano="", status={"code": 3}),
                otlp_span("epoch", trace_id=trace, span_id="9999000099990000", kind=None,
                          startTimeUnixNano="0", endTimeUnixNano="0"),
            ]},
        ]})
    r = post(server, api_key, body)
    assert r.status_code == 200, r.text
    assert r.text == '{"partialSuccess":{"rejectedSpans":0}}'

    rows = rows_of(db, "trace_id", trace)
    assert [row[:5] for row in rows] == [
        (trace, "aaaabbbbccccdddd", "", service, "root"),
        (trace, "1111222233334444", "aaaabbbbccccdddd", service, "child"),
        (trace, "5555666677778888", "", service, "bare"),
        (trace, "9999000099990000", "", service, "epoch"),
    ]
    start = datetime.datetime(2023, 11, 14, 22, 13, 20, tzinfo=UTC)
    root, child, bare, epoch = rows
    assert root[5:11] == (start, start + datetime.timedelta(milliseconds=250), 250000000, "OK",
                          "fine", "SERVER")
    assert root[11] == {"http.status_code": "200", "ratio": 0.5, "zero": None, "no": None,
                        "yes": True, "list": ["a", "7"], "empty": None,
                        "otel.library.name": "tracer", "otel.library.version": "1.0"}
    assert child[8:11] == ("ERROR", "", "CLIENT")
    events = child[11]["span.events"]
    assert [sorted(e) for e in events] == [["attributes", "name", "time"], ["name", "time"]]
    assert events[0]["name"] == "retry" and events[0]["attributes"] == {"attempt": "2"}
    assert events[1] == {"name": "done", "time": events[1]["time"]}
    # RFC 3339 in the server's zone; the instant is what counts.
    times = [datetime.datetime.fromisoformat(e["time"]) for e in events]
    assert times == [start + datetime.timedelta(milliseconds=ms) for ms in (100, 200)]
    # An empty start is the zero instant, and the duration from it is clamped.
    assert sql(db, "SELECT (start_time AT TIME ZONE 'UTC')::text FROM spans WHERE span_id = %s",
               ("5555666677778888",)) == [("0001-01-01 00:00:00",)]
    assert bare[7:11] == (INT64_MAX, "UNSET", "", "INTERNAL")
    assert bare[11] is None  # a scope with only a version adds nothing
    assert epoch[5] == datetime.datetime(1970, 1, 1, tzinfo=UTC) and epoch[7] == 0
    assert epoch[10] == "UNSPECIFIED"
    assert sql(db, "SELECT jsonb_typeof(attributes) FROM spans WHERE span_id = %s",
               ("5555666677778888",)) == [("null",)]


@pytest.mark.parametrize("attributes,service", [
    ([], "unknown"),
    ([attr("host.name", stringValue="h")], "unknown"),
    ([attr("service.name", intValue="42")], "42"),
    ([attr("service.name", intValue=42)], "42"),
    ([attr("service.name", boolValue=True)], ""),
    ([attr("service.name", stringValue="first"), attr("service.name", stringValue="second")],
     "first"),
])
def test_service_name_of_a_resource(server, db, api_key, attributes, service):
    trace = uuid.uuid4().hex
    r = post(server, api_key, export({"resource": {"attributes": attributes},
                                      "scopeSpans": [{"spans": [otlp_span("op", trace)]}]}))
    assert r.status_code == 200 and r.json() == {"partialSuccess": {"rejectedSpans": 0}}
    assert sql(db, "SELECT service FROM spans WHERE trace_id = %s", (trace,)) == [(service,)]


def test_gzip_body_is_read_like_a_plain_one(server, db, api_key):
    traces = [uuid.uuid4().hex, uuid.uuid4().hex]
    bodies = [export({"resource": resource("zipped"),
                      "scopeSpans": [{"spans": [otlp_span("op", t, span_id="0123456789abcdef")]}]})
              for t in traces]
    plain = post(server, api_key, bodies[0])
    zipped = post(server, api_key, None, encoding="gzip",
                  raw=gzip.compress(json.dumps(bodies[1]).encode()))
    assert plain.status_code == zipped.status_code == 200
    assert plain.json() == zipped.json() == {"partialSuccess": {"rejectedSpans": 0}}
    first, second = (rows_of(db, "trace_id", t) for t in traces)
    assert len(first) == 1 and [r[1:] for r in first] == [r[1:] for r in second]


@pytest.mark.parametrize("content_type", ["Application/JSON", "text/plain"])
def test_other_media_types_are_turned_away(server, db, api_key, content_type):
    trace = uuid.uuid4().hex
    before = len(log_lines(server, "OTLP"))
    r = post(server, api_key, export({"scopeSpans": [{"spans": [otlp_span("op", trace)]}]}),
             content_type=content_type)
    assert r.status_code == 415
    assert r.json() == {
        "error": "Unsupported media type. Use application/json or application/x-protobuf"}
    assert rows_of(db, "trace_id", trace) == []
    assert new_log_lines(server, "OTLP", before, 0) == []


def test_json_with_parameters_passes(server, db, api_key):
    trace = uuid.uuid4().hex
    r = post(server, api_key, export({"scopeSpans": [{"spans": [otlp_span("op", trace)]}]}),
             content_type="application/json; charset=utf-8")
    assert r.status_code == 200
    assert len(rows_of(db, "trace_id", trace)) == 1


def test_missing_content_type_fails_decoding(server, api_key):
    before = len(log_lines(server, "OTLP parse error: "))
    r = post(server, api_key, {}, content_type=None)
    assert r.status_code == 400
    assert r.json() == {"error": "Failed to parse OTLP request: Unprocessable Entity"}
    lines = new_log_lines(server, "OTLP parse error: ", before, 1)
    assert len(lines) == 1 and lines[0].endswith("OTLP parse error: Unprocessable Entity")


@pytest.mark.parametrize("bad", [
    {"startTimeUnixNano": 1700000000000000000},
    {"endTimeUnixNano": 1},
    {"kind": "SPAN_KIND_SERVER"},
    {"kind": 1.5},
    {"status": {"code": "STATUS_CODE_OK"}},
    {"events": [{"name": "e", "timeUnixNano": 5}]},
    {"attributes": [attr("k", doubleValue="1.5")]},
    {"attributes": [attr("k", intValue=1.5)]},
])
def test_wrong_json_types_store_nothing(server, db, api_key, bad):
    trace = uuid.uuid4().hex
    before = len(log_lines(server, "OTLP parse error: "))
    spans = [otlp_span("good", trace), otlp_span("bad", trace, **bad)]
    r = post(server, api_key, export({"resource": resource("s"), "scopeSpans": [{"spans": spans}]}))
    assert r.status_code == 400
    assert r.json()["error"].startswith("Failed to parse OTLP request: ")
    assert rows_of(db, "trace_id", trace) == []
    assert len(new_log_lines(server, "OTLP parse error: ", before, 1)) == 1


@pytest.mark.parametrize("body", [
    "{}", "null",
    '{"resourceSpans":[{"resource":{},"scopeSpans":[{"spans":[]}]}]}',
    '{"resource_spans":[{"scope_spans":[{"spans":[{"name":"x","traceId":"snake"}]}]}]}',
])
def test_requests_without_spans(server, db, api_key, body):
    before = len(log_lines(server, "📡 OTLP"))
    r = post(server, api_key, None, raw=body.encode())
    assert r.status_code == 200 and r.text == '{"partialSuccess":{"rejectedSpans":0}}'
    assert new_log_lines(server, "📡 OTLP", before, 0) == []
    assert rows_of(db, "trace_id", "snake") == []


def test_refused_span_is_counted_as_rejected(server, db, api_key):
    trace = uuid.uuid4().hex
    spans = [otlp_span("first", trace), otlp_span("n" * 300, trace), otlp_span("third", trace)]
    errors = len(log_lines(server, "Error inserting OTLP span: "))
    summaries = len(log_lines(server, "📡 OTLP: "))
    r = post(server, api_key, export({"resource": resource("s"), "scopeSpans": [{"spans": spans}]}))
    assert r.status_code == 200 and r.text == '{"partialSuccess":{"rejectedSpans":1}}'
    assert [row[4] for row in rows_of(db, "trace_id", trace)] == ["first", "third"]
    assert len(new_log_lines(server, "Error inserting OTLP span: ", errors, 1)) == 1
    summary = new_log_lines(server, "📡 OTLP: ", summaries, 1)
    assert len(summary) == 1 and summary[0].endswith("📡 OTLP: Received 3 spans, saved 2")


def test_receiver_needs_authentication(server, db):
    trace = uuid.uuid4().hex
    body = json.dumps(export({"scopeSpans": [{"spans": [otlp_span("op", trace)]}]}))
    for path in ("/v1/traces", "/v1/traces/"):
        r = server.post(path, data=body, headers={"Content-Type": "application/json"})
        assert r.status_code == 401
    assert rows_of(db, "trace_id", trace) == []


def test_trailing_slash_route(server, db, api_key):
    trace = uuid.uuid4().hex
    body = export({"scopeSpans": [{"spans": [otlp_span("op", trace)]}]})
    r = server.post("/v1/traces/", json=body, headers=api_key["headers"])
    assert r.status_code == 200
    assert len(rows_of(db, "trace_id", trace)) == 1


def test_unreachable_database_answers_503_with_retry_after(start_server):
    down = start_server({"DATABASE_URL": unreachable_database_url(), "JWT_SECRET": JWT_SECRET})
    headers = {"Authorization": "Bearer " + token_for()}
    spans = [otlp_span("a"), otlp_span("b")]
    r = post(down, {"headers": headers}, export({"scopeSpans": [{"spans": spans}]}))
    assert r.status_code == 503
    assert r.json() == {"error": "Database unavailable"}
    assert int(r.headers["Retry-After"]) > 0
    assert len(new_log_lines(down, "Error inserting OTLP span: ", 0, 1)) == 1
    # Requests without spans need no database.
    empty = post(down, {"headers": headers}, {})
    assert empty.status_code == 200 and empty.json() == {"partialSuccess": {"rejectedSpans": 0}}
