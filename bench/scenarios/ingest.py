"""Ingestion scenarios, each beside storage baselines of bench/ingest_baseline.cpp that write
the same rows into the same table in the same run: one INSERT per round trip, each committing
alone (what a plain implementation does); the batch's INSERTs pipelined in one transaction
(the server's own way of writing a metrics or span batch, without HTTP and JSON); and one
COPY per batch (the ceiling, and the way the server writes OTLP logs and metrics).

ingest-metrics: POST /api/v1/ingest/metrics, 1000 samples with 2 tags per request.
ingest-otlp: POST /v1/traces, 100 spans per request in 10 resources (OTLP JSON).
ingest-otlp-proto: the same spans as protobuf, beside the same JSON body in the same run.
ingest-otlp-logs: POST /v1/logs, 1000 records per request in 4 resources (protobuf).
ingest-otlp-metrics: POST /v1/metrics, 1000 data points per request making 2700 rows
(protobuf).

The rows of the metrics and trace requests are the rows ingest_baseline makes; the two must be
changed together. Those of the logs and metrics OTLP requests come from bench/otlp_data.py
with the request, and ingest_baseline copies them from the file written here. Before the timed
run, each OTLP scenario checks the rows one request leaves in the table against the expected
ones (for protobuf traces: against those of the same request in JSON)."""

import datetime
import json
import os
import time
import urllib.error
import urllib.request

import otlp_data
import otlp_proto

CONNECTIONS = 16
QUERY_DATA = "query-data"
JSON = "application/json"
PROTOBUF = "application/x-protobuf"
EXPECTED = "bench_expected"



def served_note(served, connections, stored, rows):
    """The note of a timed ingestion run: latency, rows in the table, and anything amiss (non-2xx
    answers, socket errors, fewer rows stored than the answers acknowledged)."""
    note = (f"{connections} conns; request p50 {served['p50_ms']:.1f} ms, "
            f"p99 {served['p99_ms']:.1f} ms; {stored:,} rows in the table")
    if served["non2xx"]:
        note += f"; {served['non2xx']} non-2xx answers"
    if served["socket_errors"]:
        note += f"; socket errors {served['socket_errors']}"
    if stored < rows:
        note += f"; FEWER ROWS STORED THAN ANSWERED ({rows:,})"
    return note

def metrics_body(batch):
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return {"metrics": [{
        "timestamp": now,
        "service": f"svc-{i % 10}",
        "host": f"host-{i % 50:02d}",
        "name": f"metric.{i % 20}",
        "value": i * 0.25,
        "metric_type": "gauge",
        "tags": {"env": "prod", "region": f"r{i % 4}"},
    } for i in range(batch)]}


def write(ctx, name, data):
    path = os.path.join(ctx.out, name)
    with open(path, "wb") as f:
        f.write(data)
    return path


def post(ctx, path, data, content_type):
    req = urllib.request.Request(ctx.url + path, data=data, method="POST", headers={
        "Content-Type": content_type, "Authorization": "Bearer " + ctx.api_key()})
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def post_once(ctx, path, body_file, content_type, expect_answer):
    """One request, which must be answered 200 with `expect_answer`: bytes, or the value of a
    JSON answer."""
    with open(body_file, "rb") as f:
        status, raw = post(ctx, path, f.read(), content_type)
    answer = raw
    if not isinstance(expect_answer, bytes):
        try:
            answer = json.loads(raw)
        except ValueError:
            pass
    assert status == 200 and answer == expect_answer, (
        f"POST {path} ({content_type}) answered {status} {raw[:300]!r}; "
        f"expected 200 {expect_answer!r}")


def serve(ctx, path, body_file, content_type, table, rows_per_request):
    """wrk POSTing the body for the timed run into the emptied table, and its figures."""
    ctx.psql(f"TRUNCATE {table}")
    cpu_before = ctx.cpu_seconds()
    with ctx.peak_rss() as rss:
        served = ctx.wrk(ctx.url + path, connections=CONNECTIONS, script="post_body.lua",
                         headers={"Authorization": "Bearer " + ctx.api_key()}, timeout=60,
                         env={"KELVRA_BENCH_BODY": body_file,
                              "KELVRA_BENCH_CONTENT_TYPE": content_type})
    cpu = ctx.cpu_seconds() - cpu_before
    time.sleep(0.5)  # requests wrk gave up on at its deadline may still be writing
    stored = int(ctx.psql(f"SELECT count(*) FROM {table}"))
    answered = served["requests"] - served["non2xx"]
    rows = answered * rows_per_request
    note = served_note(served, CONNECTIONS, stored, rows)
    return {"rate": served["rps"] * rows_per_request * (answered / max(served["requests"], 1)),
            "cpu": cpu, "rows": rows, "rss_mb": round(rss.kb / 1024, 1), "note": note}


def baseline(ctx, table, mode, *args):
    ctx.psql(f"TRUNCATE {table}")
    rate = ctx.baseline("ingest_baseline", [
        "--url", ctx.pg_url, "--table", table, "--mode", mode, "--connections", CONNECTIONS,
        "--seconds", ctx.seconds, *args])["rows_per_s"]
    ctx.psql(f"TRUNCATE {table}")
    return rate


def cpu_per_100k(figures):
    return round(figures["cpu"] / max(figures["rows"], 1) * 100_000, 3)


def differing_rows(ctx, scenario, table, columns):
    """Compares `table` with the expected rows (in EXPECTED), counting the rows that either
    holds and the other does not; a sample of them goes to out/<scenario>-row-diff.txt."""
    only_in = ("(SELECT '{0}' AS side, {c} FROM {0} EXCEPT ALL SELECT '{0}', {c} FROM {1})")
    both = (f"{only_in.format(table, EXPECTED, c=columns)} UNION ALL "
            f"{only_in.format(EXPECTED, table, c=columns)}")
    count = int(ctx.psql(f"SELECT count(*) FROM ({both}) d"))
    diff_file = os.path.join(ctx.out, f"{scenario}-row-diff.txt")
    if count:
        sample = ctx.psql(f"SELECT * FROM ({both}) d ORDER BY 2, 3, 4, 5, 1 LIMIT 60")
        with open(diff_file, "w") as f:
            f.write(f"side | {columns}\n{sample}")
    elif os.path.exists(diff_file):
        os.remove(diff_file)
    ctx.psql(f"DROP TABLE {EXPECTED}")
    return count


def report_rows_check(ctx, scenario, differing, against):
    ctx.add(scenario, "rows unlike the expected ones", differing,
            f"after one request, against {against}" +
            (f"; SEE bench/out/{scenario}-row-diff.txt" if differing else ""))


def report_against_copy(ctx, scenario, served, copy_rate, rows_per_request):
    ctx.add(scenario, "server rows/s", round(served["rate"], 1), served["note"])
    ctx.add(scenario, "baseline COPY rows/s", copy_rate,
            f"one COPY per batch of {rows_per_request}")
    ctx.add(scenario, "ratio server/COPY", round(served["rate"] / copy_rate, 3), "target >= 0.8")
    ctx.add(scenario, "server CPU s per 100k rows", cpu_per_100k(served),
            f"{served['cpu']:.1f} CPU s for {served['rows']:,} rows")
    ctx.add(scenario, "server peak RSS (MB)", served["rss_mb"], "sampled every 50 ms")


def run_ingest(ctx, scenario, path, body, table, rows_per_request, expect_answer):
    body_file = write(ctx, f"{scenario}-body.json", json.dumps(body).encode())
    ctx.forget(QUERY_DATA)
    post_once(ctx, path, body_file, JSON, expect_answer)
    served = serve(ctx, path, body_file, JSON, table, rows_per_request)
    baselines = {mode: baseline(ctx, table, mode, "--batch", rows_per_request)
                 for mode in ("per-row", "pipeline", "copy")}

    server_rate = served["rate"]
    ctx.add(scenario, "server rows/s", round(server_rate, 1), served["note"])
    ctx.add(scenario, "baseline per-row INSERT rows/s", baselines["per-row"],
            "one round trip and one commit per row")
    ctx.add(scenario, "baseline pipelined INSERT rows/s", baselines["pipeline"],
            "the batch's INSERTs pipelined, one transaction per batch")
    ctx.add(scenario, "baseline COPY rows/s", baselines["copy"],
            f"one COPY per batch of {rows_per_request}")
    ctx.add(scenario, "ratio server/per-row", round(server_rate / baselines["per-row"], 2),
            "target >= 10" if table == "metrics" else "")
    ctx.add(scenario, "ratio server/pipelined", round(server_rate / baselines["pipeline"], 3),
            "what the server adds to that way of writing")
    ctx.add(scenario, "ratio server/COPY", round(server_rate / baselines["copy"], 3),
            "target >= 0.5" if table == "metrics" else "target >= 0.3")
    ctx.add(scenario, "server CPU s per 100k rows", cpu_per_100k(served),
            f"{served['cpu']:.1f} CPU s for {served['rows']:,} rows")
    ctx.add(scenario, "server peak RSS (MB)", served["rss_mb"], "sampled every 50 ms")


def ingest_metrics(ctx):
    run_ingest(ctx, "ingest-metrics", "/api/v1/ingest/metrics", metrics_body(1000), "metrics",
               1000, {"count": 1000, "status": "received"})


def ingest_otlp(ctx):
    run_ingest(ctx, "ingest-otlp", "/v1/traces", otlp_data.trace_request(10, 10), "spans", 100,
               {"partialSuccess": {"rejectedSpans": 0}})


def ingest_otlp_proto(ctx):
    scenario, path, spans = "ingest-otlp-proto", "/v1/traces", 100
    request = otlp_data.trace_request(10, 10)
    json_file = write(ctx, f"{scenario}-body.json", json.dumps(request).encode())
    proto_file = write(ctx, f"{scenario}-body.bin",
                       otlp_proto.encode("ExportTraceServiceRequest", request))
    ctx.forget(QUERY_DATA)

    ctx.psql("TRUNCATE spans")
    post_once(ctx, path, json_file, JSON, {"partialSuccess": {"rejectedSpans": 0}})
    ctx.psql(f"DROP TABLE IF EXISTS {EXPECTED}; "
             f"CREATE TABLE {EXPECTED} AS SELECT {otlp_data.SPAN_COLUMNS} FROM spans")
    ctx.psql("TRUNCATE spans")
    post_once(ctx, path, proto_file, PROTOBUF, b"")
    differing = differing_rows(ctx, scenario, "spans", otlp_data.SPAN_COLUMNS)

    from_json = serve(ctx, path, json_file, JSON, "spans", spans)
    from_proto = serve(ctx, path, proto_file, PROTOBUF, "spans", spans)
    copy_rate = baseline(ctx, "spans", "copy", "--batch", spans)

    report_rows_check(ctx, scenario, differing, "the rows of the same spans sent as JSON")
    report_against_copy(ctx, scenario, from_proto, copy_rate, spans)
    ctx.add(scenario, "JSON: server rows/s", round(from_json["rate"], 1), from_json["note"])
    ctx.add(scenario, "JSON: server CPU s per 100k rows", cpu_per_100k(from_json),
            f"{from_json['cpu']:.1f} CPU s for {from_json['rows']:,} rows")
    ctx.add(scenario, "ratio CPU per span protobuf/JSON",
            round(cpu_per_100k(from_proto) / max(cpu_per_100k(from_json), 1e-9), 3),
            "target <= 0.5")


def run_otlp_proto(ctx, scenario, path, message, table, columns, request, rows):
    body_file = write(ctx, f"{scenario}-body.bin", otlp_proto.encode(message, request))
    rows_file = write(ctx, f"{scenario}-rows.copy", otlp_data.copy_text(rows).encode())
    ctx.forget(QUERY_DATA)

    ctx.psql(f"TRUNCATE {table}")
    post_once(ctx, path, body_file, PROTOBUF, b"")
    ctx.psql(f"DROP TABLE IF EXISTS {EXPECTED}; "
             f"CREATE TABLE {EXPECTED} AS SELECT {columns} FROM {table} WITH NO DATA")
    ctx.psql(f"\\copy {EXPECTED} ({columns}) FROM '{rows_file}'")
    differing = differing_rows(ctx, scenario, table, columns)

    served = serve(ctx, path, body_file, PROTOBUF, table, len(rows))
    copy_rate = baseline(ctx, table, "copy", "--rows-file", rows_file)

    report_rows_check(ctx, scenario, differing, f"the {len(rows):,} rows of the request")
    report_against_copy(ctx, scenario, served, copy_rate, len(rows))


def ingest_otlp_logs(ctx):
    request, rows = otlp_data.logs_request(records=1000, resources=4)
    run_otlp_proto(ctx, "ingest-otlp-logs", "/v1/logs", "ExportLogsServiceRequest", "logs",
                   otlp_data.LOG_COLUMNS, request, rows)


def ingest_otlp_metrics(ctx):
    request, rows = otlp_data.metrics_request(resources=10)
    run_otlp_proto(ctx, "ingest-otlp-metrics", "/v1/metrics", "ExportMetricsServiceRequest",
                   "metrics", otlp_data.METRIC_COLUMNS, request, rows)


SCENARIOS = {"ingest-metrics": ingest_metrics, "ingest-otlp": ingest_otlp,
             "ingest-otlp-proto": ingest_otlp_proto, "ingest-otlp-logs": ingest_otlp_logs,
             "ingest-otlp-metrics": ingest_otlp_metrics}
