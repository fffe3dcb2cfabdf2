"""A real OTLP client: the OpenTelemetry JavaScript SDK exports a small trace over OTLP/HTTP
JSON with an API key, and its spans are found in table spans."""

import json
import os
import shutil
import subprocess
import uuid

import pytest

from conftest import sql

CLIENT_DIR = os.path.join(os.path.dirname(__file__), "otel-js")


@pytest.fixture(scope="module")
def node():
    path = shutil.which("node")
    if not path:
        pytest.fail("node is not installed: run scripts/setup")
    if not os.path.isdir(os.path.join(CLIENT_DIR, "node_modules", "@opentelemetry")):
        pytest.fail("the OpenTelemetry packages are missing: run `npm ci` in tests/e2e/otel-js "
                    "(scripts/setup does)")
    return path


def send(node, server, api_key, service, compression):
    proc = subprocess.run(
        [node, os.path.join(CLIENT_DIR, "send_spans.js"), server.url, api_key["key"], service,
         compression],
        cwd=CLIENT_DIR, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout)["spans"]


@pytest.mark.parametrize("compression", ["none", "gzip"])
def test_sdk_spans_are_stored(node, server, db, api_key, compression):
    service = "js-" + uuid.uuid4().hex[:8]
    sent = send(node, server, api_key, service, compression)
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
    # The SDK sends integer attributes as JSON numbers; they are kept as text.
    assert root[9]["http.status_code"] == "200"
    assert root[9]["http.method"] == "GET" and root[9]["retried"] is None
    assert query[9]["db.rows"] == 2.5 and query[9]["tags"] == ["a", "b"]
    events = child[9]["span.events"]
    assert [(e["name"], e["attributes"]) for e in events] == [("cache miss",
                                                              {"cache.key": "cart:42"})]
    # Span and trace IDs are stored as the SDK made them: lower-case hexadecimal.
    assert all(len(r[0]) == 16 and r[0] == r[0].lower() for r in rows)
    assert sql(db, "SELECT count(*) FROM spans WHERE trace_id = %s", (trace,)) == [(4,)]
