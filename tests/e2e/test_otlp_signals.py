"""The OTLP/HTTP receivers for all three signals in both encodings: protobuf and JSON traces
give the same rows, log records and metric data points become rows of logs and metrics,
answers come in the request's encoding, and bad protobuf is refused without storing
anything."""

import gzip
import json
import math
import time
import uuid

import pytest

import otlp_pb as pb
from conftest import JWT_SECRET, sql, token_for, unreachable_database_url

T0 = 1_700_000_000_000_000_000
PROTOBUF = "application/x-protobuf"


def unique(prefix):
    return prefix + "-" + uuid.uuid4().hex[:10]


def post(server, headers, path, data, content_type, encoding=None):
    headers = dict(headers, **{"Content-Type": content_type})
    if encoding:
        headers["Content-Encoding"] = encoding
    if not isinstance(data, bytes):
        data = json.dumps(data).encode()
    return server.post(path, data=data, headers=headers)


def export_answer(r):
    """The protobuf answer as (rejected, error message); (0, "") for the empty message."""
    assert r.status_code == 200 and r.headers["Content-Type"] == PROTOBUF, (r.status_code, r.text)
    fields = pb.read_fields(r.content)
    if not fields:
        return 0, ""
    partial = pb.read_fields(fields[1][0])
    return partial.get(1, [0])[0], partial.get(2, [b""])[0].decode()


def status_of(r):
    assert r.headers["Content-Type"] == PROTOBUF
    fields = pb.read_fields(r.content)
    return fields.get(1, [0])[0], fields.get(2, [b""])[0].decode()


def jattr(key, **value):
    return {"key": key, "value": value}


def jresource(attrs):
    out = []
    for k, v in attrs.items():
        out.append(jattr(k, stringValue=v))
    return {"attributes": out}


# --- traces

def trace_rows(db, trace):
    return sql(db, "SELECT span_id, parent_span_id, service, operation, start_time, end_time, "
                   "duration_ns, status_code, status_message, kind, attributes FROM spans "
                   "WHERE trace_id = %s ORDER BY span_id", (trace,))


def test_protobuf_and_json_traces_give_the_same_rows(server, db, api_key):
    service = unique("svc")
    traces = [uuid.uuid4().hex, uuid.uuid4().hex]
    root, child = "a1" * 8, "b2" * 8
    attrs = {"http.method": "GET", "http.status_code": 200, "ratio": 0.5, "ok": True,
             "tags": ["x", "y"], "off": False, "zero": 0.0}
    pb_attrs = pb.span(traces[0], root, "GET /", T0, T0 + 250_000_000, kind=2, attrs=attrs,
                       status_code=2, status_message="boom",
                       events=[(T0 + 5, "retry", {"attempt": 2})])
    pb_child = pb.span(traces[0], child, "db", T0 + 1000, T0 + 2000, parent_span_id=root, kind=3)
    body = pb.traces_request(({"service.name": service, "host.name": "h1"},
                              [("lib", "1.0", [pb_attrs, pb_child])]))
    r = post(server, api_key["headers"], "/v1/traces", body, PROTOBUF)
    assert export_answer(r) == (0, "")

    json_attrs = [jattr("http.method", stringValue="GET"), jattr("http.status_code", intValue="200"),
                  jattr("ratio", doubleValue=0.5), jattr("ok", boolValue=True),
                  jattr("tags", arrayValue={"values": [{"stringValue": "x"},
                                                        {"stringValue": "y"}]}),
                  jattr("off", boolValue=False), jattr("zero", doubleValue=0)]
    spans = [{"traceId": traces[1].upper(), "spanId": root, "name": "GET /", "kind": 2,
              "startTimeUnixNano": str(T0), "endTimeUnixNano": str(T0 + 250_000_000),
              "attributes": json_attrs, "status": {"code": 2, "message": "boom"},
              "events": [{"name": "retry", "timeUnixNano": str(T0 + 5),
                          "attributes": [jattr("attempt", intValue="2")]}]},
             {"traceId": traces[1], "spanId": child, "parentSpanId": root, "name": "db",
              "kind": 3, "startTimeUnixNano": str(T0 + 1000),
              "endTimeUnixNano": str(T0 + 2000)}]
    body = {"resourceSpans": [{"resource": jresource({"service.name": service, "host.name": "h1"}),
                               "scopeSpans": [{"scope": {"name": "lib", "version": "1.0"},
                                               "spans": spans}]}]}
    r = post(server, api_key["headers"], "/v1/traces", body, "application/json")
    assert r.status_code == 200 and r.json() == {"partialSuccess": {"rejectedSpans": 0}}

    from_protobuf, from_json = trace_rows(db, traces[0]), trace_rows(db, traces[1])
    assert len(from_protobuf) == 2 and from_protobuf == from_json
    first = from_protobuf[0]
    assert first[2:4] == (service, "GET /") and first[7:10] == ("ERROR", "boom", "SERVER")
    assert first[10]["http.status_code"] == "200" and first[10]["off"] is None
    assert first[10]["otel.library.name"] == "lib"
    assert from_protobuf[1][1] == root


# --- logs

def log_rows(db, service):
    return sql(db, "SELECT timestamp, host, level, message, trace_id, span_id, source, "
                   "container_id, attributes FROM logs WHERE service = %s ORDER BY id", (service,))


def logs_body(encoding, service, trace, span):
    res = {"service.name": service, "host.name": "web-1", "container.id": "c0ffee"}
    if encoding == "protobuf":
        return pb.logs_request((res, [
            pb.log_record(time=T0, observed=T0 + 9, severity_number=13, severity_text="WARN",
                          body="disk almost full", attrs={"disk": "/var", "pct": 93},
                          trace_id=trace, span_id=span),
            pb.log_record(observed=T0 + 7, severity_number=17,
                          body={"event": "login", "ok": False}),
            pb.log_record(severity_number=99),
        ]))
    records = [
        {"timeUnixNano": str(T0), "observedTimeUnixNano": T0 + 9, "severityNumber": 13,
         "severityText": "WARN", "body": {"stringValue": "disk almost full"},
         "attributes": [jattr("disk", stringValue="/var"), jattr("pct", intValue=93)],
         "traceId": trace.upper(), "spanId": span},
        {"observedTimeUnixNano": str(T0 + 7), "severityNumber": 17,
         "body": {"kvlistValue": {"values": [
             {"key": "event", "value": {"stringValue": "login"}},
             {"key": "ok", "value": {"boolValue": False}}]}}},
        {"severityNumber": 99},
    ]
    return {"resourceLogs": [{"resource": jresource(res),
                              "scopeLogs": [{"scope": {"name": "e2e"}, "logRecords": records}]}]}


@pytest.mark.parametrize("encoding", ["json", "protobuf"])
def test_log_records_become_log_rows(server, db, api_key, encoding):
    service, trace, span = unique("logs"), uuid.uuid4().hex, uuid.uuid4().hex[:16]
    content_type = PROTOBUF if encoding == "protobuf" else "application/json"
    before = time.time()
    r = post(server, api_key["headers"], "/v1/logs", logs_body(encoding, service, trace, span),
             content_type)
    if encoding == "protobuf":
        assert export_answer(r) == (0, "")
    else:
        assert r.status_code == 200 and r.text == "{}"
    warn, err, bare = log_rows(db, service)
    assert warn[0].timestamp() == T0 / 1e9
    assert warn[1:] == ("web-1", "warn", "disk almost full", trace, span, "otlp", "c0ffee",
                        {"disk": "/var", "pct": 93})
    # Without time_unix_nano the observed time counts; a map body is stored as its JSON text.
    assert err[0].timestamp() == pytest.approx((T0 + 7) / 1e9)
    assert err[2] == "error" and json.loads(err[3]) == {"event": "login", "ok": False}
    assert err[4:6] == ("", "") and err[8] is None
    # Without any time the record takes the time of receipt.
    assert before - 1 <= bare[0].timestamp() <= time.time() + 1
    assert bare[2:4] == ("", "")


def test_log_search_carries_attributes_of_otlp_records_only(server, db, api_key):
    service = unique("mixed")
    agent = {"logs": [{"timestamp": "2026-01-02T15:04:05Z", "service": service, "host": "h",
                       "level": "info", "message": "from an agent", "attributes": {"x": 1}}]}
    assert server.post("/api/v1/ingest/logs", json=agent,
                       headers=api_key["headers"]).status_code == 200
    body = pb.logs_request(({"service.name": service}, [
        pb.log_record(time=1767366246 * 10**9, body="from otlp", attrs={"k": "v"})]))
    assert export_answer(post(server, api_key["headers"], "/v1/logs", body, PROTOBUF)) == (0, "")
    r = server.get(f"/api/v1/logs?service={service}&from=2026-01-01T00:00:00Z"
                   "&to=2026-01-03T00:00:00Z", headers=api_key["headers"])
    assert r.status_code == 200
    otlp, agent_row = r.json()["logs"]
    assert otlp["message"] == "from otlp" and otlp["attributes"] == {"k": "v"}
    assert otlp["source"] == "otlp"
    assert list(agent_row) == ["timestamp", "service", "host", "level", "message", "source"]


def test_refused_log_record_is_rejected_and_named(server, db, api_key):
    service = unique("refused")
    body = pb.logs_request(({"service.name": service}, [
        pb.log_record(time=T0, body="kept"), pb.log_record(time=T0, severity_text="x" * 30),
        pb.log_record(time=T0, body="also kept")]))
    rejected, message = export_answer(post(server, api_key["headers"], "/v1/logs", body, PROTOBUF))
    assert rejected == 1 and message
    assert [row[3] for row in log_rows(db, service)] == ["kept", "also kept"]


# --- metrics

def metric_rows(db, service):
    return sql(db, "SELECT name, value, metric_type, tags, host, timestamp FROM metrics "
                   "WHERE service = %s ORDER BY id", (service,))


def metrics_body(encoding, service):
    t = T0 + 1_000_000_000
    res = {"service.name": service, "host.name": "db-1"}
    if encoding == "protobuf":
        return pb.metrics_request((res, [
            pb.gauge("cpu", [pb.number_point(0.75, t, {"core": 1}),
                             pb.number_point(1.0, t, flags=1)]),
            pb.sum_metric("requests", [pb.number_point(42, t, {"route": "/"})]),
            pb.sum_metric("queue", [pb.number_point(-3, t)], monotonic=False, temporality=1),
            pb.histogram("latency", [pb.histogram_point(6, 12.5, [1, 2, 3], [0.5, 1.0], t,
                                                        {"route": "/"}, packed=False)]),
            pb.exponential_histogram("size", 4, 10.0, t, temporality=1),
            pb.summary("rpc", [pb.summary_point(3, 9.0, [(0.5, 2.0), (0.99, 4.0)], t)]),
        ]))
    ts = str(t)
    metrics = [
        {"name": "cpu", "gauge": {"dataPoints": [
            {"timeUnixNano": ts, "asDouble": 0.75, "attributes": [jattr("core", intValue="1")]},
            {"timeUnixNano": ts, "asDouble": 1.0, "flags": 1}]}},
        {"name": "requests", "sum": {"aggregationTemporality": 2, "isMonotonic": True,
                                     "dataPoints": [{"timeUnixNano": ts, "asInt": "42",
                                                     "attributes": [jattr("route",
                                                                          stringValue="/")]}]}},
        {"name": "queue", "sum": {"aggregationTemporality": 1, "dataPoints": [
            {"timeUnixNano": t, "asInt": -3}]}},
        {"name": "latency", "histogram": {"aggregationTemporality": 2, "dataPoints": [
            {"timeUnixNano": ts, "count": "6", "sum": 12.5, "bucketCounts": ["1", 2, "3"],
             "explicitBounds": [0.5, 1.0], "attributes": [jattr("route", stringValue="/")]}]}},
        {"name": "size", "exponentialHistogram": {"aggregationTemporality": 1, "dataPoints": [
            {"timeUnixNano": ts, "count": 4, "sum": 10.0}]}},
        {"name": "rpc", "summary": {"dataPoints": [
            {"timeUnixNano": ts, "count": "3", "sum": 9.0,
             "quantileValues": [{"quantile": 0.5, "value": 2.0},
                                {"quantile": 0.99, "value": 4.0}]}]}},
    ]
    return {"resourceMetrics": [{"resource": jresource(res),
                                 "scopeMetrics": [{"scope": {"name": "e2e"}, "metrics": metrics}]}]}


@pytest.mark.parametrize("encoding", ["json", "protobuf"])
def test_data_points_become_metric_rows(server, db, api_key, encoding):
    service = unique("metrics")
    content_type = PROTOBUF if encoding == "protobuf" else "application/json"
    r = post(server, api_key["headers"], "/v1/metrics", metrics_body(encoding, service),
             content_type)
    if encoding == "protobuf":
        assert export_answer(r) == (0, "")
    else:
        assert r.status_code == 200 and r.text == "{}"
    rows = metric_rows(db, service)
    assert all(row[4] == "db-1" and row[5].timestamp() == T0 / 1e9 + 1 for row in rows)
    route = {"route": "/"}
    # The gauge point flagged "no recorded value" makes no row.
    assert [row[:4] for row in rows] == [
        ("cpu", 0.75, "gauge", {"core": "1"}),
        ("requests", 42.0, "counter", route),
        ("queue", -3.0, "updowncounter_delta", {}),
        ("latency_count", 6.0, "histogram", route),
        ("latency_sum", 12.5, "histogram", route),
        ("latency_bucket", 1.0, "histogram", dict(route, le="0.5")),
        ("latency_bucket", 3.0, "histogram", dict(route, le="1")),
        ("latency_bucket", 6.0, "histogram", dict(route, le="+Inf")),
        ("size_count", 4.0, "exponential_histogram_delta", {}),
        ("size_sum", 10.0, "exponential_histogram_delta", {}),
        ("rpc_count", 3.0, "summary", {}),
        ("rpc_sum", 9.0, "summary", {}),
        ("rpc", 2.0, "summary", {"quantile": "0.5"}),
        ("rpc", 4.0, "summary", {"quantile": "0.99"}),
    ]


@pytest.mark.parametrize("encoding", ["json", "protobuf"])
def test_non_finite_point_is_rejected_with_its_reason(server, db, api_key, encoding):
    service = unique("nan")
    if encoding == "protobuf":
        body = pb.metrics_request(({"service.name": service}, [
            pb.gauge("temp", [pb.number_point(math.nan, T0), pb.number_point(21.5, T0)])]))
        rejected, message = export_answer(post(server, api_key["headers"], "/v1/metrics", body,
                                               PROTOBUF))
    else:
        body = {"resourceMetrics": [{"resource": jresource({"service.name": service}),
                                     "scopeMetrics": [{"metrics": [{"name": "temp", "gauge": {
                                         "dataPoints": [{"timeUnixNano": str(T0),
                                                         "asDouble": "Infinity"},
                                                        {"timeUnixNano": str(T0),
                                                         "asDouble": 21.5}]}}]}]}]}
        r = post(server, api_key["headers"], "/v1/metrics", body, "application/json")
        assert r.status_code == 200
        partial = r.json()["partialSuccess"]
        rejected, message = partial["rejectedDataPoints"], partial["errorMessage"]
    assert rejected == 1 and "temp" in message and "non-finite" in message
    assert [row[:2] for row in metric_rows(db, service)] == [("temp", 21.5)]


# --- bad input, answers and routes

VALID_SPAN = pb.traces_request(({"service.name": "s"}, [("", "", [
    pb.span("ab" * 16, "cd" * 8, "op", T0, T0 + 1)])]))
BAD_PROTOBUF = [
    pytest.param(VALID_SPAN[:-3], id="truncated"),
    pytest.param(pb.tag(1, 0) + pb.varint(5), id="wrong-wire-type"),
    pytest.param(pb.tag(1, 2) + pb.varint(1000) + b"abc", id="length-beyond-buffer"),
    pytest.param(b"\xff" * 11, id="overlong-varint"),
]


@pytest.mark.parametrize("path", ["/v1/traces", "/v1/logs", "/v1/metrics"])
@pytest.mark.parametrize("body", BAD_PROTOBUF)
def test_undecodable_protobuf_answers_400_status(server, db, api_key, path, body):
    before = sql(db, "SELECT (SELECT count(*) FROM spans) + (SELECT count(*) FROM logs) + "
                     "(SELECT count(*) FROM metrics)")
    r = post(server, api_key["headers"], path, body, PROTOBUF)
    assert r.status_code == 400
    code, message = status_of(r)
    assert code == 3 and message.startswith("Failed to parse OTLP request: ")
    assert sql(db, "SELECT (SELECT count(*) FROM spans) + (SELECT count(*) FROM logs) + "
                   "(SELECT count(*) FROM metrics)") == before


def test_request_that_would_expand_into_huge_rows_is_refused(server, db, api_key):
    # 300 kB of service name over 1000 spans would copy 300 MB into the rows.
    service = "s" * 300_000
    spans = [pb.span("ab" * 16, f"{i:016x}", "op", T0, T0 + 1) for i in range(1000)]
    body = pb.traces_request(({"service.name": service}, [("", "", spans)]))
    r = post(server, api_key["headers"], "/v1/traces", body, PROTOBUF)
    assert r.status_code == 400
    code, message = status_of(r)
    assert code == 3 and "MiB" in message
    assert sql(db, "SELECT count(*) FROM spans WHERE trace_id = %s", ("ab" * 16,)) == [(0,)]


@pytest.mark.parametrize("path,json_answer", [
    ("/v1/traces", {"partialSuccess": {"rejectedSpans": 0}}), ("/v1/logs", {}),
    ("/v1/metrics", {})])
def test_empty_requests_store_nothing(server, api_key, path, json_answer):
    assert export_answer(post(server, api_key["headers"], path, b"", PROTOBUF)) == (0, "")
    r = post(server, api_key["headers"], path, {}, "application/json")
    assert r.status_code == 200 and r.json() == json_answer


@pytest.mark.parametrize("path", ["/v1/logs", "/v1/metrics/"])
def test_gzip_protobuf_and_trailing_slash(server, db, api_key, path):
    service = unique("gz")
    if "logs" in path:
        body = pb.logs_request(({"service.name": service}, [pb.log_record(time=T0, body="z")]))
        count = lambda: len(log_rows(db, service))  # noqa: E731
    else:
        body = pb.metrics_request(({"service.name": service}, [
            pb.gauge("g", [pb.number_point(1.5, T0)])]))
        count = lambda: len(metric_rows(db, service))  # noqa: E731
    r = post(server, api_key["headers"], path, gzip.compress(body), PROTOBUF, encoding="gzip")
    assert export_answer(r) == (0, "") and count() == 1


@pytest.mark.parametrize("path", ["/v1/traces", "/v1/logs", "/v1/metrics"])
def test_routes_need_a_credential_and_a_known_media_type(server, api_key, path):
    assert server.post(path, data=b"", headers={"Content-Type": PROTOBUF}).status_code == 401
    r = post(server, api_key["headers"], path, b"x", "text/plain")
    assert r.status_code == 415
    assert r.json() == {
        "error": "Unsupported media type. Use application/json or application/x-protobuf"}


def test_unreachable_database_answers_503_status_with_retry_after(start_server):
    down = start_server({"DATABASE_URL": unreachable_database_url(), "JWT_SECRET": JWT_SECRET})
    headers = {"Authorization": "Bearer " + token_for()}
    logs = pb.logs_request(({"service.name": "s"}, [pb.log_record(time=T0, body="b")]))
    r = post(down, headers, "/v1/logs", logs, PROTOBUF)
    assert r.status_code == 503 and int(r.headers["Retry-After"]) > 0
    assert status_of(r) == (14, "Database unavailable")
    r = post(down, headers, "/v1/metrics", {"resourceMetrics": [{"scopeMetrics": [{"metrics": [
        {"name": "g", "gauge": {"dataPoints": [{"asDouble": 1}]}}]}]}]}, "application/json")
    assert r.status_code == 503 and r.json() == {"error": "Database unavailable"}
