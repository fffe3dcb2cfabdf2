"""Ingestion scenarios, each beside three storage baselines of bench/ingest_baseline.cpp that
write the same rows into the same table in the same run: one INSERT per round trip, each
committing alone (what a plain implementation does); the batch's INSERTs pipelined in one
transaction (the server's own way of writing a batch, without HTTP and JSON); and one COPY
per batch (the ceiling).

ingest-metrics: POST /api/v1/ingest/metrics, 1000 samples with 2 tags per request.
ingest-otlp: POST /v1/traces, 100 spans per request in 10 resources (OTLP JSON).

The rows of a request are the rows ingest_baseline writes; the two must be changed together."""

import datetime
import json
import os
import time

CONNECTIONS = 16
QUERY_DATA = "query-data"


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


def otlp_body(resources, spans_per_resource):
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


def run_ingest(ctx, scenario, path, body, table, rows_per_request, expect_answer):
    headers = {"Authorization": "Bearer " + ctx.api_key()}
    body_file = os.path.join(ctx.out, f"{scenario}-body.json")
    with open(body_file, "w") as f:
        json.dump(body, f)
    ctx.forget(QUERY_DATA)
    status, answer = ctx.request("POST", path, body, headers)
    assert status == 200 and json.loads(answer) == expect_answer, (status, answer)

    ctx.psql(f"TRUNCATE {table}")
    cpu_before = ctx.cpu_seconds()
    with ctx.peak_rss() as rss:
        served = ctx.wrk(ctx.url + path, connections=CONNECTIONS, script="post_body.lua",
                         headers=headers, env={"KELVRA_BENCH_BODY": body_file}, timeout=60)
    cpu = ctx.cpu_seconds() - cpu_before
    time.sleep(0.5)  # requests wrk gave up on at its deadline may still be writing
    stored = int(ctx.psql(f"SELECT count(*) FROM {table}"))
    answered = served["requests"] - served["non2xx"]
    rows = answered * rows_per_request
    server_rate = served["rps"] * rows_per_request * (answered / max(served["requests"], 1))

    baselines = {}
    for mode in ("per-row", "pipeline", "copy"):
        ctx.psql(f"TRUNCATE {table}")
        baselines[mode] = ctx.baseline("ingest_baseline", [
            "--url", ctx.pg_url, "--table", table, "--mode", mode,
            "--connections", CONNECTIONS, "--seconds", ctx.seconds,
            "--batch", rows_per_request])["rows_per_s"]
    ctx.psql(f"TRUNCATE {table}")

    note = (f"{CONNECTIONS} conns; request p50 {served['p50_ms']:.1f} ms, "
            f"p99 {served['p99_ms']:.1f} ms; {stored:,} rows in the table")
    if served["non2xx"]:
        note += f"; {served['non2xx']} non-2xx answers"
    if stored < rows:
        note += f"; FEWER ROWS STORED THAN ANSWERED ({rows:,})"
    ctx.add(scenario, "server rows/s", round(server_rate, 1), note)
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
    ctx.add(scenario, "server CPU s per 100k rows", round(cpu / max(rows, 1) * 100_000, 3),
            f"{cpu:.1f} CPU s for {rows:,} rows")
    ctx.add(scenario, "server peak RSS (MB)", round(rss.kb / 1024, 1), "sampled every 50 ms")


def ingest_metrics(ctx):
    run_ingest(ctx, "ingest-metrics", "/api/v1/ingest/metrics", metrics_body(1000), "metrics",
               1000, {"count": 1000, "status": "received"})


def ingest_otlp(ctx):
    run_ingest(ctx, "ingest-otlp", "/v1/traces", otlp_body(10, 10), "spans", 100,
               {"partialSuccess": {"rejectedSpans": 0}})


SCENARIOS = {"ingest-metrics": ingest_metrics, "ingest-otlp": ingest_otlp}
