"""A real OTLP client: the OpenTelemetry JavaScript SDK exports traces, logs and metrics over
OTLP/HTTP, JSON and protobuf, plain and gzip, with an API key; its data is found in tables
spans, logs and metrics, and the exporter sees nothing to complain about in the answers."""

import datetime
import json
import os
import shutil
import subprocess
import uuid

import pytest

from conftest import sql

CLIENT_DIR = os.path.join(os.path.dirname(__file__), "otel-js")
UTC = datetime.timezone.utc
TRANSPORTS = [pytest.param(encoding, compression, id=f"{encoding}-{compression}")
              for encoding in ("json", "protobuf") for compression in ("none", "gzip")]
# The JSON trace answer keeps its partialSuccess object, which the exporter mentions.
PARTIAL_SUCCESS_NOTE = 'warn: Received Partial Success response: {"rejectedSpans":0}'


@pytest.fixture(scope="module")
def node():
    path = shutil.which("node")
    if not path:
        pytest.fail("node is not installed: run scripts/setup")
    with open(os.path.join(CLIENT_DIR, "package.json"), encoding="utf-8") as f:
        wanted = json.load(f)["dependencies"]
    stale = []
    for name, version in wanted.items():
        try:
            with open(os.path.join(CLIENT_DIR, "node_modules", name, "package.json"),
                      encoding="utf-8") as f:
                installed = json.load(f)["version"]
        except OSError:
            installed = "missing"
        if installed != version:
            stale.append(f"{name} {installed} (wanted {version})")
    if stale:
        pytest.fail("the OpenTelemetry packages are missing or out of date: run `npm ci` in "
                    "tests/e2e/otel-js (scripts/test does when node_modules is missing): "
                    + ", ".join(stale))
    return path


def send(node, server, api_key, signal, service, encoding, compression="none"):
    """Runs send_<signal>.js; checks that every export succeeded without a warning from the
    SDK and returns what the script reports it exported."""
    proc = subprocess.run(
        [node, os.path.join(CLIENT_DIR, f"send_{signal}.js"), server.url, api_key["key"],
         service, encoding, compression],
        cwd=CLIENT_DIR, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    report = json.loads(proc.stdout)
    assert report["results"] and set(report["results"]) == {"success"}, report
    allowed = {PARTIAL_SUCCESS_NOTE} if (signal, encoding) == ("traces", "json") else set()
    assert set(report["warnings"]) <= allowed, report["warnings"]
    return report


def unique_service():
    return "js-" + uuid.uuid4().hex[:8]


def instant(nanos):
    """The database's microsecond instant of an SDK time in nanoseconds."""
    return datetime.datetime.fromtimestamp(0, UTC) + datetime.timedelta(
        microseconds=int(nanos) // 1000)


@pytest.mark.parametrize("encoding,compression", TRANSPORTS)
def test_sdk_spans_are_stored(node, server, db, api_key, encoding, compression):
    service = unique_service()
    sent = send(node, server, api_key, "traces", service, encoding, compression)["spans"]
    assert len(sent) == 4 and len({s["traceId"] for s in sent}) == 1
    trace = sent[0]["traceId"]

    rows = sql(db, "SELECT span_id, parent_span_id, service, operation, kind, status_code, "
                   "status_message, duration_ns, "
                   "(EXTRACT(EPOCH FROM end_time - start_time) * 1e9)::bigint, attributes "
                   "FROM spans WHERE trace_id = %s", (trace,))
    stored = {r[3]: r for r in rows}
    assert sorted(stored) == ["GET /checkout", "SELECT carts", "load cart", "publish order"]
    for s in sent:
        span_id, parent, svc, _, _, _, _, duration, stored_duration, attributes = stored[s["name"]]
        assert (span_id, parent, svc) == (s["spanId"], s["parentSpanId"], service)
        # The database keeps microseconds only.
        assert duration >= 0 and abs(duration - stored_duration) <= 1000
        assert attributes["otel.library.name"] == "e2e-tracer"
        assert attributes["otel.library.version"] == "1.2.3"

    root, child, query, producer = (stored[n] for n in ("GET /checkout", "load cart",
                                                       "SELECT carts", "publish order"))
    assert root[1] == ""
    assert child[1] == root[0] and producer[1] == root[0] and query[1] == child[0]
    assert [r[4] for r in (root, child, query, producer)] == ["SERVER", "INTERNAL", "CLIENT",
                                                              "PRODUCER"]
    assert [r[5:7] for r in (root, child, query, producer)] == [
        ("UNSET", ""), ("UNSET", ""), ("ERROR", "timeout"), ("OK", "")]
    # The SDK sends integer attributes as JSON numbers or int64; they are kept as text.
    assert root[9]["http.status_code"] == "200"
    assert root[9]["http.method"] == "GET" and root[9]["retried"] is None
    assert query[9]["db.rows"] == 2.5 and query[9]["tags"] == ["a", "b"]
    events = child[9]["span.events"]
    assert [(e["name"], e["attributes"]) for e in events] == [("cache miss",
                                                              {"cache.key": "cart:42"})]
    # Span and trace IDs are stored as the SDK made them: lower-case hexadecimal.
    assert all(len(r[0]) == 16 and r[0] == r[0].lower() for r in rows)
    assert sql(db, "SELECT count(*) FROM spans WHERE trace_id = %s", (trace,)) == [(4,)]


def test_both_encodings_store_the_same_span_rows(node, server, db, api_key):
    def stored(encoding):
        service = unique_service()
        trace = send(node, server, api_key, "traces", service, encoding)["spans"][0]["traceId"]
        rows = sql(db, "SELECT span_id, parent_span_id, service, operation, kind, status_code, "
                       "status_message, attributes FROM spans WHERE trace_id = %s", (trace,))
        names = {r[0]: r[3] for r in rows}
        normalized = []
        for _, parent, svc, *fields, attributes in rows:
            # Event times differ from run to run; everything else must not.
            for event in attributes.get("span.events", []):
                event.pop("time")
            normalized.append((names.get(parent, parent), svc == service, *fields,
                               json.dumps(attributes, sort_keys=True)))
        return sorted(normalized)

    assert stored("json") == stored("protobuf")


@pytest.mark.parametrize("encoding,compression", TRANSPORTS)
def test_sdk_logs_are_stored(node, server, db, api_key, encoding, compression):
    service = unique_service()
    sent = send(node, server, api_key, "logs", service, encoding, compression)["logs"]
    structured = {"event": "payment failed", "order": {"id": 42, "items": ["book", "pen"]},
                  "retry": True}
    assert [s["body"] for s in sent] == ["user signed in", structured, "card declined",
                                         "plain line"]
    assert instant(sent[0]["time"]) == datetime.datetime(2024, 5, 6, 7, 8, 9, 123000, UTC)

    rows = sql(db, "SELECT timestamp, host, level, message, trace_id, span_id, source, "
                   "container_id, attributes FROM logs WHERE service = %s ORDER BY id",
               (service,))
    assert [r[0] for r in rows] == [instant(s["time"]) for s in sent]
    assert all(r[1] == "js-host" and r[6] == "otlp" and r[7] == "ctr-0042" for r in rows), rows
    signed_in, payment, declined, plain = rows
    # Severity text wins over the number; a number alone gives its short name.
    assert [r[2] for r in rows] == ["notice", "error", "warn", ""]
    assert (signed_in[3], declined[3], plain[3]) == ("user signed in", "card declined",
                                                      "plain line")
    assert json.loads(payment[3]) == structured
    assert [r[4:6] for r in rows] == [("", ""), ("", ""),
                                      (sent[2]["traceId"], sent[2]["spanId"]), ("", "")]
    assert len(declined[4]) == 32 and len(declined[5]) == 16
    assert [r[8] for r in rows] == [{"user.id": "u-17", "attempt": 2},
                                    {"payment.provider": "acme"}, None, None]


@pytest.mark.parametrize("encoding,compression", TRANSPORTS)
def test_sdk_metrics_are_stored(node, server, db, api_key, encoding, compression):
    service = unique_service()
    sent = send(node, server, api_key, "metrics", service, encoding, compression)
    # One export at shutdown, cumulative, of the four instruments.
    assert len(sent["results"]) == 1
    assert {m["name"]: m["type"] for m in sent["metrics"]} == {
        "orders.placed": "SUM", "queue.depth": "SUM", "request.duration": "HISTOGRAM",
        "memory.used": "GAUGE"}
    (time,) = {p["time"] for m in sent["metrics"] for p in m["points"]}

    rows = sql(db, "SELECT name, value, metric_type, tags, host, timestamp FROM metrics "
                   "WHERE service = %s", (service,))
    assert {r[4:] for r in rows} == {("js-host", instant(time))}, rows

    def row(name, tags, value, kind):
        return name, json.dumps(tags, sort_keys=True), value, kind

    checkout = {"route": "/checkout"}
    assert sorted(row(r[0], r[3], r[1], r[2]) for r in rows) == sorted([
        row("orders.placed", {"route": "/checkout", "http.status_code": "200"}, 3, "counter"),
        row("orders.placed", {"route": "/cart", "http.status_code": "200"}, 4, "counter"),
        row("queue.depth", {"queue": "emails"}, 3.5, "updowncounter"),
        row("memory.used", {"pool": "heap"}, 123.5, "gauge"),
        row("request.duration_count", checkout, 5, "histogram"),
        row("request.duration_sum", checkout, 575.25, "histogram"),
        # Bucket rows count cumulatively up to their bound.
        row("request.duration_bucket", {**checkout, "le": "0.5"}, 1, "histogram"),
        row("request.duration_bucket", {**checkout, "le": "10"}, 3, "histogram"),
        row("request.duration_bucket", {**checkout, "le": "100"}, 4, "histogram"),
        row("request.duration_bucket", {**checkout, "le": "+Inf"}, 5, "histogram"),
    ])
