"""Every read endpoint at two data sizes, and what the query indexes and the retention sweep
cost ingestion.

queries-1m, queries-10m: the data set of query.py at 1M rows per table (one day) and at 10M
(that day and nine earlier ones at the same density). Windows end where the data ends, so a
window of the same length holds the same rows at both sizes and only the history has grown;
each line is measured through the server (wrk) and as bare SQL (query_baseline, the statements
of query.STATEMENTS), and at 10M also against the 1M figure of the same run. A request whose
parameter or statement the server does not have yet reads "not available".

ingest-indexes: ingest-metrics into the emptied table with the server's own indexes on metrics,
then with them dropped (the base schema's only), then rebuilt.
ingest-retention: ingest-metrics into the 10M set, without and then with RETENTION=240h, then
with RETENTION=216h (a day of backlog to sweep), the rows it ingested deleted after each run."""

import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ingest  # noqa: E402
import query  # noqa: E402
from query import HOUR, DAY  # noqa: E402
from query_statements import Window  # noqa: E402

FIGURES = "query-figures"
RETENTION = os.environ.get("KELVRA_BENCH_RETENTION", "240h")
BACKLOG_RETENTION = "216h"


class Line:
    """One kind of request. `window`: seconds before the end of the data (None: the request
    has no window). `needs`: how to tell the server has the feature: ("400", params) must be
    refused, ("none", params) must find nothing, ("field", key) must be in the answer's first
    span. `target_ms`: the p50 the server must reach on the 10M set."""

    def __init__(self, label, route, q, window, needs=None, rotate=False, sizes=("1m", "10m"),
                 target_ms=None):
        self.label, self.route, self.q, self.window = label, route, q, window
        self.needs, self.rotate, self.sizes, self.target_ms = needs, rotate, sizes, target_ms

    @property
    def slug(self):
        return "".join(c if c.isalnum() else "-" for c in self.label).strip("-").replace("--", "-")


SERIES = {"service": "api", "name": "cpu.usage_percent"}
STEP = ("400", {"step": "x"})
AGG = ("400", {"agg": "x"})

LINES = [
    Line("series, hour", "/api/v1/metrics", SERIES, HOUR),
    Line("series 1m avg, day", "/api/v1/metrics", {**SERIES, "step": "1m", "agg": "avg"}, DAY,
         STEP, target_ms=30),
    Line("series 1m p95, day", "/api/v1/metrics", {**SERIES, "step": "1m", "agg": "p95"}, DAY,
         AGG, target_ms=30),
    Line("series 10m avg, 10 days", "/api/v1/metrics", {**SERIES, "step": "10m", "agg": "avg"},
         10 * DAY, STEP, sizes=("10m",), target_ms=100),
    Line("series 10m p95, 10 days", "/api/v1/metrics", {**SERIES, "step": "10m", "agg": "p95"},
         10 * DAY, AGG, sizes=("10m",), target_ms=100),
    Line("names", "/api/v1/metrics/names", {}, None),
    Line("logs, hour", "/api/v1/logs", {}, HOUR),
    Line("logs q=timeout service=api, hour", "/api/v1/logs", {"service": "api", "q": "timeout"},
         HOUR, target_ms=50),
    Line("logs q=deadlock (rare), day", "/api/v1/logs", {"q": "deadlock"}, DAY, target_ms=50),
    Line("logs trace_id, hour", "/api/v1/logs", {"trace_id": ""}, HOUR,
         ("none", {"trace_id": "0" * 32}), rotate=True),
    Line("traces, hour", "/api/v1/traces", {}, HOUR, target_ms=20),
    Line("traces service+min_duration+status", "/api/v1/traces",
         {"service": "api", "min_duration": "250ms", "status": "error"}, HOUR,
         ("400", {"min_duration": "x", "status": "x"}), target_ms=20),
    Line("traces attr.http.status_code=500", "/api/v1/traces", {"attr.http.status_code": "500"},
         HOUR, ("400", {"attr.": "x"}), target_ms=20),
    Line("traces group=trace", "/api/v1/traces", {"group": "trace"}, HOUR,
         ("400", {"group": "x"}), target_ms=20),
    Line("trace detail", "/api/v1/traces/:id", {}, None, rotate=True),
    Line("trace detail attributes", "/api/v1/traces/:id", {"attributes": "true"}, None,
         ("field", "attributes"), rotate=True),
    Line("services", "/api/v1/services", {}, None, target_ms=10),
    Line("overview", "/api/v1/dashboard/overview", {}, None, target_ms=10),
]


def unavailable(ctx, line, window, data, headers):
    """Why the server cannot answer this line yet, or None."""
    status, answer = query.probe(ctx, line.route, line.q, window, data, headers)
    if status != 200:
        return f"the server answers {status}: {str(answer)[:120]}"
    if line.needs:
        kind, arg = line.needs
        if kind == "400":
            for key, bad in arg.items():
                s, a = query.probe(ctx, line.route, {**line.q, key: bad}, window, data, headers)
                if s != 400:
                    return f"the server does not check {key} (answers {s} to {key}={bad})"
        elif kind == "none":
            s, a = query.probe(ctx, line.route, {**line.q, **arg}, window, data, headers)
            if s != 200 or a.get("count") != 0:
                return f"the server ignores {', '.join(arg)}"
        elif kind == "field":
            spans = answer.get("spans") or [{}]
            if arg not in spans[0]:
                return f"the answer has no {arg}"
    return None


def answer_count(answer):
    """The rows a list answer holds; None for the dashboard counts."""
    if not isinstance(answer, dict):
        return None
    if isinstance(answer.get("count"), int):
        return answer["count"]
    for key in ("names", "services", "spans"):
        if isinstance(answer.get(key), list):
            return len(answer[key])
    return None


def run_size(ctx, size):
    scenario = f"queries-{size}"
    data = query.seed(ctx, size)
    figures = ctx.once(FIGURES, dict)
    figures[size] = {}
    headers = {"Authorization": "Bearer " + ctx.token()}
    for line in LINES:
        if size not in line.sizes:
            continue
        window = Window(line.window, data["now"]) if line.window else None
        name = f"{scenario}-{line.slug}"
        why = unavailable(ctx, line, window, data, headers)
        if why:
            ctx.add(scenario, line.label, "not available", why)
            continue
        status, answer = query.probe(ctx, line.route, line.q, window, data, headers)
        rows = answer_count(answer)
        measured = query.measure(ctx, name, line.route, line.q, window, data, line.rotate)
        figures[size][line.label] = measured
        report_line(ctx, scenario, size, line, measured, rows, figures)
    write_summary(ctx, figures)


def report_line(ctx, scenario, size, line, measured, rows, figures):
    served, bare = measured["server"], measured.get("bare")
    label = line.label
    if not served["requests"] or not served["p50_ms"] > 0:
        figures[size].pop(label, None)
        ctx.add(scenario, f"{label}: server p50 ms", "no answer",
                f"no request finished within the {ctx.seconds} s run")
        return
    note = f"p99 {served['p99_ms']:.2f} ms, {served['rps']:,.0f} req/s"
    if rows is not None:
        note += f", {rows} rows an answer"
    if served["non2xx"]:
        note += f"; {served['non2xx']} NON-2XX ANSWERS"
    if size == "10m" and line.target_ms:
        met = "met" if served["p50_ms"] <= line.target_ms else "NOT MET"
        note += f"; target <= {line.target_ms} ms {met}"
    ctx.add(scenario, f"{label}: server p50 ms", round(served["p50_ms"], 2), note)
    if bare:
        ctx.add(scenario, f"{label}: bare SQL p50 ms", round(bare["p50_ms"], 2),
                f"p99 {bare['p99_ms']:.2f} ms, {bare['rps']:,.0f} req/s")
        ratio = served["p50_ms"] / bare["p50_ms"]
        ctx.add(scenario, f"{label}: ratio server/SQL", round(ratio, 2),
                "target <= 1.5" + query.sql_difference_note(measured))
        if measured["plan"]["execution_ms"] > query.SLOW_MS:
            ctx.add(scenario, f"{label}: SQL execution ms", measured["plan"]["execution_ms"],
                    f"slow SQL; EXPLAIN in bench/out/{os.path.basename(measured['plan_file'])}")
        query.report_generic_plan(ctx, scenario, f"{label}: ", measured)
    else:
        ctx.add(scenario, f"{label}: bare SQL", "not available",
                "the bench holds no statement text for this request yet")
    small = figures.get("1m", {}).get(label)
    if size == "10m" and "1m" in line.sizes:
        if small:
            ctx.add(scenario, f"{label}: ratio 10M/1M", round(
                served["p50_ms"] / small["server"]["p50_ms"], 2), "server p50; target <= 1.3")
        else:
            ctx.add(scenario, f"{label}: ratio 10M/1M", "not measured",
                    "run queries-1m before queries-10m in the same run")


def write_summary(ctx, figures):
    """out/queries-summary.md: one row per line, both sizes side by side."""
    def cell(m, side):
        f = m.get(side) if m else None
        return f"{f['p50_ms']:.2f} / {f['p99_ms']:.2f}" if f else "n/a"
    rows = ["| line | 1M server p50/p99 ms | 1M SQL p50/p99 ms | 1M ratio | 10M server p50/p99 ms "
            "| 10M SQL p50/p99 ms | 10M ratio | 10M/1M | 10M target |",
            "|---|---|---|---|---|---|---|---|---|"]
    for line in LINES:
        small, large = (figures.get(s, {}).get(line.label) for s in ("1m", "10m"))

        def ratio(m):
            if not m or not m.get("bare"):
                return "n/a"
            return f"{m['server']['p50_ms'] / m['bare']['p50_ms']:.2f}"
        growth = (f"{large['server']['p50_ms'] / small['server']['p50_ms']:.2f}"
                  if small and large else "n/a")
        rows.append(f"| {line.label} | {cell(small, 'server')} | {cell(small, 'bare')} | "
                    f"{ratio(small)} | {cell(large, 'server')} | {cell(large, 'bare')} | "
                    f"{ratio(large)} | {growth} | "
                    f"{'<= %d ms' % line.target_ms if line.target_ms else ''} |")
    with open(os.path.join(ctx.out, "queries-summary.md"), "w") as f:
        f.write("\n".join(rows) + "\n")


def queries_1m(ctx):
    run_size(ctx, "1m")


def queries_10m(ctx):
    run_size(ctx, "10m")


# --- ingestion beside the query indexes and the retention sweep -------------------------------

METRICS_PATH = "/api/v1/ingest/metrics"
METRICS_ANSWER = {"count": 1000, "status": "received"}


def metrics_body_file(ctx, scenario):
    return ingest.write(ctx, f"{scenario}-body.json",
                        json.dumps(ingest.metrics_body(1000)).encode())


def ingest_indexes(ctx):
    scenario = "ingest-indexes"
    body = metrics_body_file(ctx, scenario)
    ctx.forget(query.QUERY_DATA)
    query.wait_for_indexes(ctx)
    added = query.extra_indexes(ctx, ("metrics",))
    if not added:
        ctx.add(scenario, "rows/s with the query indexes", "not available",
                "the server adds no index to metrics")
        return
    ingest.post_once(ctx, METRICS_PATH, body, ingest.JSON, METRICS_ANSWER)
    with_indexes = ingest.serve(ctx, METRICS_PATH, body, ingest.JSON, "metrics", 1000)
    ctx.psql("DROP INDEX " + ", ".join(added))
    without = ingest.serve(ctx, METRICS_PATH, body, ingest.JSON, "metrics", 1000)
    ctx.psql("TRUNCATE metrics")
    query.restart_server(ctx, scenario)
    query.wait_for_indexes(ctx)
    ctx.add(scenario, "server rows/s with the query indexes", round(with_indexes["rate"], 1),
            with_indexes["note"] + f"; {', '.join(added)}")
    ctx.add(scenario, "server rows/s without them", round(without["rate"], 1),
            without["note"] + "; the base schema's indexes only")
    ctx.add(scenario, "ratio with/without", round(with_indexes["rate"] / without["rate"], 3),
            "target >= 0.8")


def serve_into(ctx, body, after_run=lambda: None):
    """wrk POSTing metrics into the table as it is (not emptied); `after_run()` is called when
    wrk is done, then the rows it wrote are deleted, so the next run starts from the same
    table."""
    before = int(ctx.psql("SELECT coalesce(max(id), 0) FROM metrics"))
    cpu_before = ctx.cpu_seconds()
    served = ctx.wrk(ctx.url + METRICS_PATH, connections=ingest.CONNECTIONS,
                     script="post_body.lua", headers={"Authorization": "Bearer " + ctx.api_key()},
                     timeout=60, env={"KELVRA_BENCH_BODY": body,
                                      "KELVRA_BENCH_CONTENT_TYPE": ingest.JSON})
    cpu = ctx.cpu_seconds() - cpu_before
    time.sleep(0.5)
    after_run()
    stored = int(ctx.psql(f"SELECT count(*) FROM metrics WHERE id > {before}"))
    answered = served["requests"] - served["non2xx"]
    ctx.psql(f"DELETE FROM metrics WHERE id > {before}")
    ctx.psql("VACUUM metrics")
    note = (f"{ingest.CONNECTIONS} conns; request p50 {served['p50_ms']:.1f} ms, "
            f"p99 {served['p99_ms']:.1f} ms; {stored:,} rows stored; {cpu:.1f} CPU s")
    if served["non2xx"]:
        note += f"; {served['non2xx']} non-2xx answers"
    return {"rate": served["rps"] * 1000 * (answered / max(served["requests"], 1)),
            "note": note}


def aged_rows(ctx, retention):
    return sum(int(ctx.psql(f"SELECT count(*) FROM {table} WHERE {column} < now() - "
                            f"interval '{retention}'"))
               for table, column in (("metrics", "timestamp"), ("logs", "timestamp"),
                                     ("spans", "start_time")))


def with_retention(ctx, body, retention):
    """The server restarted with RETENTION, ingestion timed from just after the start, when
    its first sweep begins; gives the figures and the aged rows deleted meanwhile, or None
    when the server keeps them all and does not mention retention."""
    aged_before = aged_rows(ctx, retention)
    query.restart_server(ctx, f"before-retention-{retention}", {"RETENTION": retention})
    aged_after = []
    served = serve_into(ctx, body, lambda: aged_after.append(aged_rows(ctx, retention)))
    deleted = aged_before - aged_after[0]
    mentioned = "retention" in query.server_stderr(ctx).lower()
    query.restart_server(ctx, f"retention-{retention}")
    if deleted <= 0 and not mentioned:
        return None
    served["note"] += (f"; RETENTION={retention}: {deleted:,} of {aged_before:,} aged rows "
                       "deleted during the run")
    return served


def ingest_retention(ctx):
    scenario = "ingest-retention"
    query.seed(ctx, "10m")
    body = metrics_body_file(ctx, scenario)
    ingest.post_once(ctx, METRICS_PATH, body, ingest.JSON, METRICS_ANSWER)
    without = serve_into(ctx, body)
    swept = with_retention(ctx, body, RETENTION)
    if swept is None:
        ctx.add(scenario, "rows/s with a retention sweep", "not available",
                f"RETENTION={RETENTION} deleted none of the aged rows and the server's log does "
                "not mention retention")
        return
    ctx.add(scenario, "server rows/s without retention", round(without["rate"], 1),
            without["note"] + "; 10M set")
    ctx.add(scenario, f"server rows/s, RETENTION={RETENTION}", round(swept["rate"], 1),
            swept["note"])
    ctx.add(scenario, "ratio with/without", round(swept["rate"] / without["rate"], 3),
            "target >= 0.8")
    # The set has aged only by the minutes since it was loaded; a day's backlog (the oldest
    # of the ten) shows what a sweep with work to do costs. It deletes that day, so the data
    # set is loaded again by the next query scenario.
    backlog = with_retention(ctx, body, BACKLOG_RETENTION)
    ctx.forget(query.QUERY_DATA)
    if backlog:
        ctx.add(scenario, f"server rows/s, RETENTION={BACKLOG_RETENTION}",
                round(backlog["rate"], 1), backlog["note"] + "; a day of backlog")
        ctx.add(scenario, "ratio with backlog/without", round(backlog["rate"] / without["rate"], 3),
                "target >= 0.8")


SCENARIOS = {
    "queries-1m": queries_1m,
    "queries-10m": queries_10m,
    "ingest-retention": ingest_retention,
    "ingest-indexes": ingest_indexes,
}
