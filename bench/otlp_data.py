"""The OTLP export requests of the ingestion scenarios, in OTLP's JSON form (otlp_proto
encodes them as protobuf), and for logs and metrics the rows the server writes for them, as
COPY text that ingest_baseline --rows-file writes unchanged.

Times are whole microseconds (PostgreSQL keeps no more), so a row's timestamp is exact."""

import datetime
import json
import time

LOG_COLUMNS = ("timestamp, service, host, level, message, trace_id, span_id, source, "
               "container_id, attributes")
METRIC_COLUMNS = "timestamp, service, host, name, value, metric_type, tags"
SPAN_COLUMNS = ("trace_id, span_id, parent_span_id, service, operation, start_time, end_time, "
                "duration_ns, status_code, status_message, kind, attributes")

# The OpenTelemetry SDKs' default histogram bounds: 15 bounds, so 16 buckets.
HISTOGRAM_BOUNDS = [0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000]


def now_micros_ns():
    return time.time_ns() // 1000 * 1000


def timestamp_text(ns):
    t = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc) + datetime.timedelta(
        microseconds=ns // 1000)
    return t.strftime("%Y-%m-%d %H:%M:%S.%f+00")


def shortest(x):
    """A double in its shortest form, as C++'s std::to_chars prints it for these bounds
    (integers without a fraction)."""
    return str(int(x)) if float(x).is_integer() and abs(x) < 1e15 else repr(float(x))


def attributes(pairs):
    def any_value(v):
        if isinstance(v, str):
            return {"stringValue": v}
        if isinstance(v, bool):
            return {"boolValue": v}
        if isinstance(v, int):
            return {"intValue": str(v)}
        return {"doubleValue": v}

    return [{"key": k, "value": any_value(v)} for k, v in pairs.items()]


def copy_text(rows):
    """COPY's text format; None is NULL."""
    def text(v):
        if v is None:
            return "\\N"
        return (v.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
                .replace("\r", "\\r"))

    return "".join("\t".join(text(v) for v in row) + "\n" for row in rows)


def trace_request(resources, spans_per_resource):
    """Spans of `resources` services; span 0 of each is the parent of the others. The rows
    are spanRow of ingest_baseline.cpp."""
    base = time.time_ns()

    def span(r, j):
        start = base + j * 1_000_000
        return {
            "traceId": f"{0x5eed0000 + r:032x}",
            "spanId": f"{r:08x}{j:08x}",
            "parentSpanId": "" if j == 0 else f"{r:08x}{0:08x}",
            "name": f"op-{j}",
            "kind": 2 if j == 0 else 3,
            "startTimeUnixNano": str(start),
            "endTimeUnixNano": str(start + 5_000_000),
            "attributes": [
                {"key": "http.method", "value": {"stringValue": "GET"}},
                {"key": "http.status_code", "value": {"intValue": "200"}},
            ],
            "status": {"code": 1},
        }

    return {"resourceSpans": [{
        "resource": {"attributes": [{"key": "service.name", "value": {"stringValue": f"svc-{r}"}}]},
        "scopeSpans": [{
            "scope": {"name": "bench-tracer", "version": "1.0"},
            "spans": [span(r, j) for j in range(spans_per_resource)],
        }],
    } for r in range(resources)]}


def resource(service, host, container=None):
    pairs = {"service.name": service, "host.name": host, "service.version": "2.4.1",
             "deployment.environment": "prod"}
    if container:
        pairs["container.id"] = container
    return {"attributes": attributes(pairs)}


# (severityText, severityNumber, level written): text when there is one, lower-cased, else
# the short name of the number.
SEVERITIES = [("INFO", 9, "info"), ("INFO", 9, "info"), ("WARN", 13, "warn"),
              ("ERROR", 17, "error"), ("", 5, "debug"), ("", 10, "info"), ("", 14, "warn"),
              ("", 18, "error"), ("Info", 0, "info"), ("", 1, "trace")]

LOG_SERVICES = ["checkout", "payments", "inventory", "gateway"]


def logs_request(records=1000, resources=4):
    """`records` log records in `resources` resources (two with a container id), 3 or 4
    attributes each, string bodies, a trace and span id on every other record. Returns the
    request and its rows."""
    base = now_micros_ns()
    per_resource = records // resources
    request, rows = {"resourceLogs": []}, []
    for r in range(resources):
        service, host = LOG_SERVICES[r % len(LOG_SERVICES)], f"node-{r:02d}"
        container = f"{0xc0de0000 + r:064x}" if r % 2 == 0 else None
        log_records = []
        for j in range(per_resource):
            i = r * per_resource + j
            ns = base + i * 1000
            text, number, level = SEVERITIES[i % len(SEVERITIES)]
            status = 500 if level in ("error", "fatal") else 200
            pairs = {"http.method": "POST" if i % 3 == 0 else "GET",
                     "http.route": f"/api/orders/{i % 7}", "http.status_code": status}
            if i % 2:
                pairs["user.id"] = f"u-{i % 113}"
            message = (f"{pairs['http.method']} {pairs['http.route']} answered {status} "
                       f"in {i % 97} ms")
            record = {"timeUnixNano": str(ns), "observedTimeUnixNano": str(ns + 1000),
                      "severityNumber": number, "severityText": text,
                      "body": {"stringValue": message}, "attributes": attributes(pairs)}
            trace_id = span_id = ""
            if i % 2 == 0:
                trace_id, span_id = f"{0x10a0000 + i:032x}", f"{0x5a0000 + i:016x}"
                record.update(traceId=trace_id, spanId=span_id, flags=1)
            log_records.append(record)
            rows.append([timestamp_text(ns), service, host, level, message, trace_id, span_id,
                         "otlp", container or "", json.dumps(pairs)])
        request["resourceLogs"].append({
            "resource": resource(service, host, container),
            "scopeLogs": [{"scope": {"name": "bench-logger", "version": "1.0"},
                           "logRecords": log_records}],
        })
    return request, rows


GAUGES = ["system.cpu.utilization", "system.memory.utilization", "system.disk.utilization",
          "process.cpu.utilization", "jvm.memory.used_ratio"]
COUNTERS = ["http.server.requests", "http.server.request.bytes", "db.client.calls",
            "messaging.published"]
HISTOGRAM = "http.server.duration"
POINTS_PER_METRIC = 10


def metrics_request(resources=10):
    """Per resource 100 data points: 5 gauges and 4 monotonic cumulative sums of 10 points
    each (1 row a point) and one 15-bound histogram of 10 points (18 rows a point: count, sum
    and 16 buckets). 10 resources: 1000 points, 2700 rows. Returns the request and its rows."""
    base = now_micros_ns()
    start = base - 60_000_000_000
    request, rows = {"resourceMetrics": []}, []
    for r in range(resources):
        service, host = f"svc-{r}", f"host-{r:02d}"
        ts = timestamp_text(base)

        def row(name, value, kind, tags):
            rows.append([ts, service, host, name, value, kind,
                         json.dumps({k: str(v) for k, v in tags.items()})])

        metrics = []
        for m, name in enumerate(GAUGES):
            points = []
            for k in range(POINTS_PER_METRIC):
                value = ((r * 31 + m * 7 + k * 13) % 100) / 100 + 0.005
                tags = {"cpu": str(k), "state": "user" if k % 2 else "system"}
                points.append({"attributes": attributes(tags), "timeUnixNano": str(base),
                               "asDouble": value})
                row(name, repr(value), "gauge", tags)
            metrics.append({"name": name, "unit": "1", "gauge": {"dataPoints": points}})
        for m, name in enumerate(COUNTERS):
            points = []
            for k in range(POINTS_PER_METRIC):
                value = 1000 * (r + 1) + 37 * m + k
                tags = {"http.method": "GET" if k % 2 else "POST", "http.route": f"/api/r{k}",
                        "http.status_code": 200 if k % 5 else 503}
                points.append({"attributes": attributes(tags), "startTimeUnixNano": str(start),
                               "timeUnixNano": str(base), "asInt": str(value)})
                row(name, str(value), "counter", tags)
            metrics.append({"name": name, "unit": "1", "sum": {
                "dataPoints": points, "aggregationTemporality": 2, "isMonotonic": True}})
        points = []
        for k in range(POINTS_PER_METRIC):
            counts = [(r + k + b) % 9 + (8 if b in (4, 5, 6) else 0)
                      for b in range(len(HISTOGRAM_BOUNDS) + 1)]
            count, total = sum(counts), 0.5 * (r + 1) * (k + 1) * 1000 + 0.25
            tags = {"http.method": "GET", "http.route": f"/api/r{k}"}
            points.append({"attributes": attributes(tags), "startTimeUnixNano": str(start),
                           "timeUnixNano": str(base), "count": str(count), "sum": total,
                           "bucketCounts": [str(c) for c in counts],
                           "explicitBounds": [float(b) for b in HISTOGRAM_BOUNDS]})
            row(f"{HISTOGRAM}_count", str(count), "histogram", tags)
            row(f"{HISTOGRAM}_sum", repr(total), "histogram", tags)
            cumulative = 0
            for b, c in enumerate(counts):
                cumulative += c
                le = shortest(HISTOGRAM_BOUNDS[b]) if b < len(HISTOGRAM_BOUNDS) else "+Inf"
                row(f"{HISTOGRAM}_bucket", str(cumulative), "histogram", {**tags, "le": le})
        metrics.append({"name": HISTOGRAM, "unit": "ms", "histogram": {
            "dataPoints": points, "aggregationTemporality": 2}})
        request["resourceMetrics"].append({
            "resource": resource(service, host),
            "scopeMetrics": [{"scope": {"name": "bench-meter", "version": "1.0"},
                              "metrics": metrics}],
        })
    return request, rows
