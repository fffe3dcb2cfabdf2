"""Query scenarios over a seeded data set, each beside the same SQL run through a bare libpq
client (bench/query_baseline.cpp) in the same run, at the same concurrency.

The data set (bench/seed_data.cpp, loaded with COPY once per run, when the first query
scenario runs): 1,000,000 metric samples over the last 24 hours in 200 series, 1,000,000
log records, 200,000 spans in 20,000 traces, 50 agents and 200 alerts; then VACUUM ANALYZE.

Requests carry an access token, so the authentication step costs no database round trip and
the comparison is between the query paths alone (auth-key measures the API-key lookup).
Each statement's plan (EXPLAIN ANALYZE of one run) is saved to bench/out/<scenario>-plan.txt;
where the statement alone takes more than SLOW_MS, its execution time joins the table."""

import json
import os
import time
import urllib.parse

CONNECTIONS = 16
QUERY_DATA = "query-data"
SLOW_MS = 20.0
SERIES = {"service": "api", "name": "cpu.usage_percent"}
LOG_SEARCH = {"service": "api", "q": "timeout"}


def seed(ctx):
    def load():
        started = time.time()
        ctx.psql("TRUNCATE metrics, logs, spans, agents, alerts RESTART IDENTITY")
        counts = ctx.baseline("seed_data", ["--url", ctx.pg_url])
        ctx.psql("VACUUM ANALYZE metrics, logs, spans, agents, alerts")
        # Traces well inside the default one-hour window, so they stay in it for the run.
        ids = ctx.psql("SELECT trace_id FROM spans WHERE start_time > now() - interval '50 minutes'"
                       " GROUP BY trace_id ORDER BY min(start_time) DESC LIMIT 200").split()
        ids_file = os.path.join(ctx.out, "trace-ids.txt")
        paths_file = os.path.join(ctx.out, "trace-paths.txt")
        with open(ids_file, "w") as f:
            f.write("".join(i + "\n" for i in ids))
        with open(paths_file, "w") as f:
            f.write("".join(f"/api/v1/traces/{i}\n" for i in ids))
        ctx.add("seed", "rows loaded with COPY", sum(counts.values()) - counts["traces"],
                f"{counts['metrics']:,} metrics, {counts['logs']:,} logs, {counts['spans']:,} "
                f"spans in {counts['traces']:,} traces; {time.time() - started:.1f} s with ANALYZE")
        return {"ids": ids_file, "paths": paths_file, "first": ids[0]}
    return ctx.once(QUERY_DATA, load)


def compare(ctx, scenario, path, statement, args, slow_reason, wrk_args=None):
    data = seed(ctx)
    headers = {"Authorization": "Bearer " + ctx.token()}
    probe = path or "/api/v1/traces/" + data["first"]
    status, body = ctx.request("GET", probe, headers=headers)
    assert status == 200, (probe, status, body[:300])
    answer = json.loads(body)
    assert answer.get("count", 1) > 0, (probe, body[:300])

    served = ctx.wrk(ctx.url + (path or "/"), threads=4, connections=CONNECTIONS, headers=headers,
                     timeout=30, **(wrk_args or {}))
    bare = ctx.baseline("query_baseline", ["--url", ctx.pg_url, "--statement", statement,
                                           "--connections", CONNECTIONS,
                                           "--seconds", ctx.seconds, *args])
    note = f"p50 {served['p50_ms']:.2f} ms, p99 {served['p99_ms']:.2f} ms"
    if served["non2xx"]:
        note += f"; {served['non2xx']} non-2xx answers"
    ctx.add(scenario, "server requests/s", served["rps"], note)
    ctx.add(scenario, "bare SQL requests/s", bare["rps"],
            f"p50 {bare['p50_ms']:.2f} ms, p99 {bare['p99_ms']:.2f} ms")
    ctx.add(scenario, "p50 ratio server/SQL", round(served["p50_ms"] / bare["p50_ms"], 2),
            "target <= 1.5")
    plan_file = os.path.join(ctx.out, f"{scenario}-plan.txt")
    plan = ctx.baseline("query_baseline", ["--url", ctx.pg_url, "--statement", statement,
                                           "--connections", 1, "--explain", plan_file, *args])
    if plan["execution_ms"] > SLOW_MS:
        ctx.add(scenario, "SQL execution time (ms)", plan["execution_ms"],
                f"slow SQL: {slow_reason}; EXPLAIN in bench/out/{os.path.basename(plan_file)}")


def query_metrics(ctx):
    compare(ctx, "query-metrics", "/api/v1/metrics?" + urllib.parse.urlencode(SERIES), "metrics",
            ["--service", SERIES["service"], "--name", SERIES["name"]],
            "the series filter and the window meet only in a BitmapAnd of two indexes")


def query_logs(ctx):
    compare(ctx, "query-logs", "/api/v1/logs?" + urllib.parse.urlencode(LOG_SEARCH), "logs",
            ["--service", LOG_SEARCH["service"], "--q", LOG_SEARCH["q"], "--limit", 100],
            "the ILIKE pattern starts with a wildcard, so every record of the window is read")


def query_traces(ctx):
    compare(ctx, "query-traces", "/api/v1/traces", "traces", ["--limit", 20],
            "start_time has no index: the window is a full scan of spans, then a group and sort")


def trace_detail(ctx):
    data = seed(ctx)
    compare(ctx, "trace-detail", None, "trace-detail", ["--ids", data["ids"]],
            "lookup by trace_id",
            {"script": "paths.lua", "env": {"KELVRA_BENCH_PATHS": data["paths"]}})


def overview(ctx):
    compare(ctx, "overview", "/api/v1/dashboard/overview", "overview", [],
            "COUNT(DISTINCT service) reads all of metrics on every request")


SCENARIOS = {
    "query-metrics": query_metrics,
    "query-logs": query_logs,
    "query-traces": query_traces,
    "trace-detail": trace_detail,
    "overview": overview,
}
