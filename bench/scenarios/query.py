"""Query scenarios over a seeded data set, each request beside the same SQL run through a
bare libpq client (bench/query_baseline.cpp) in the same run, at the same concurrency.

This module holds what every query scenario shares: the data set (bench/seed_data.cpp, at
1M or 10M rows per table, loaded once per run and size), the server's restarts and index
builds, and the measurement of one kind of request (server, bare SQL, plans, and a check that
the bare SQL is what the server sends); plus the five single-request scenarios that run on
the 1M set with the default window. The statements are in query_statements.py, the two-size
tables in query_sizes.py.

Requests carry an access token, so the authentication step costs no database round trip and
the comparison is between the query paths alone (auth-key measures the API-key lookup).
Each statement's plan (EXPLAIN ANALYZE of one run) is saved to bench/out/<name>-plan.txt;
where the statements alone take more than SLOW_MS, their execution time joins the table."""

import glob
import json
import os
import re
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from query_statements import STATEMENTS, Window, log_statements, write_request  # noqa: E402

CONNECTIONS = 16
QUERY_DATA = "query-data"
SLOW_MS = 20.0
# A generic plan this much slower (and twice as slow) as the plan for the parameters is shown.
GENERIC_SLOWER_MS = 2.0
HOUR, DAY = 3600, 86400
SERIES = {"service": "api", "name": "cpu.usage_percent"}
LOG_SEARCH = {"service": "api", "q": "timeout"}

# Rows per table at each size: the 1M set covers the day before the load, the 10M set that
# day and nine earlier ones at the same density.
SIZES = {
    "1m": {"days": 1, "metrics": 1_000_000, "logs": 1_000_000, "spans": 200_000},
    "10m": {"days": 10, "metrics": 10_000_000, "logs": 10_000_000, "spans": 2_000_000},
}

# The indexes of the base schema (src/server/schema.cpp); every other idx_ index on the
# telemetry tables is one the server adds, and is dropped before seeding so the server
# builds it over the loaded rows, as it would on an existing database.
BASE_INDEXES = ("idx_metrics_timestamp", "idx_metrics_service_name", "idx_logs_timestamp",
                "idx_logs_service", "idx_spans_trace_id", "idx_spans_service")
# The indexes the server builds in the background (src/server/schema.cpp); waited for after
# a load.
SERVER_INDEXES = ("idx_spans_start_time", "idx_spans_service_start_time",
                  "idx_metrics_service_name_timestamp",
                  "idx_logs_service_timestamp", "idx_logs_host_timestamp",
                  "idx_logs_trace_id", "idx_logs_message_trgm")
INDEX_WAIT_S = 1800
TELEMETRY = ("metrics", "logs", "spans")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("KELVRA_BENCH_BUILD") or os.path.join(ROOT, "build-bench")


def statements_for(ctx, route, q, window):
    fn = STATEMENTS[route]
    if fn is log_statements:
        # The server reads the attributes column when its schema additions ran.
        present = ctx.once("log-attributes", lambda: has_log_attributes(ctx))
        return fn(q, window, with_attributes=present)
    return fn(q, window)


def has_log_attributes(ctx):
    return ctx.psql("SELECT 1 FROM information_schema.columns WHERE table_name = 'logs' "
                    "AND column_name = 'attributes'").strip() == "1"


# --- processes --------------------------------------------------------------------------------

def admin_psql(ctx, statement):
    """psql as the cluster's superuser (settings, the statement log)."""
    url = ctx.pg_url.replace("kelvra@", "postgres@", 1)
    bindir = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]
    return subprocess.run([os.path.join(bindir, "psql"), url, "-qtAX", "-c", statement],
                          check=True, capture_output=True, text=True).stdout


def restart_server(ctx, label, env=None):
    """Starts the server again (with `env` added to its environment); the stderr log of the
    one stopped is kept as out/server-stderr-<label>.log. Tokens and keys of the old process
    are forgotten: each start has its own JWT secret."""
    ctx.stop_server()
    err = os.path.join(ctx.out, "server-stderr.log")
    if os.path.exists(err):
        os.replace(err, os.path.join(ctx.out, f"server-stderr-{label}.log"))
    saved = {k: os.environ.get(k) for k in (env or {})}
    os.environ.update(env or {})
    try:
        ctx.start_server()
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
    ctx._token = None
    ctx._api_key = None


def server_stderr(ctx):
    try:
        with open(os.path.join(ctx.out, "server-stderr.log"), errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def extra_indexes(ctx, tables=TELEMETRY):
    """The idx_ indexes on `tables` that the base schema does not create."""
    rows = ctx.psql("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND tablename IN "
                    f"({', '.join(repr(t) for t in tables)}) AND indexname LIKE 'idx\\_%' "
                    "ORDER BY 1").split()
    return [r for r in rows if r not in BASE_INDEXES]


def index_build_running(ctx):
    return int(ctx.psql("SELECT count(*) FROM pg_stat_progress_create_index")) > 0 or int(ctx.psql(
        "SELECT count(*) FROM pg_stat_activity WHERE query ILIKE 'CREATE INDEX%' "
        "AND state = 'active'")) > 0


def wait_for_indexes(ctx, limit=INDEX_WAIT_S):
    """Waits until the server's background indexes are built: all of SERVER_INDEXES valid, or
    no index build has run for 30 s (the server cannot build some; it says why in its log).
    Gives (seconds waited, names still missing or invalid)."""
    started = time.time()
    quiet_since = None
    while True:
        valid = set(ctx.psql("SELECT c.relname FROM pg_index i JOIN pg_class c ON c.oid = "
                             "i.indexrelid WHERE i.indisvalid AND i.indisready").split())
        missing = [n for n in SERVER_INDEXES if n not in valid]
        if SERVER_INDEXES and not missing:
            return time.time() - started, []
        if index_build_running(ctx):
            quiet_since = None
        elif quiet_since is None:
            quiet_since = time.time()
        elif time.time() - quiet_since > 30:
            return time.time() - started, missing
        if time.time() - started > limit:
            return time.time() - started, missing or ["(still building)"]
        time.sleep(1)


# --- the data set -----------------------------------------------------------------------------

def seed(ctx, size="1m"):
    """The data set at `size`, loaded unless this run has it already."""
    data = ctx.once(QUERY_DATA, lambda: load(ctx, size))
    if data["size"] != size:
        ctx.forget(QUERY_DATA)
        data = ctx.once(QUERY_DATA, lambda: load(ctx, size))
    return data


def load(ctx, size):
    counts = SIZES[size]
    scenario = f"seed-{size}"
    # A build in progress would hold the tables; the server's own indexes go, to be built
    # again over the loaded rows.
    wait_for_indexes(ctx, limit=600)
    dropped = extra_indexes(ctx)
    if dropped:
        ctx.psql("DROP INDEX " + ", ".join(dropped))
    # Fewer checkpoints while loading; the setting returns to its default afterwards.
    admin_psql(ctx, "ALTER SYSTEM SET max_wal_size = '16GB'")
    admin_psql(ctx, "SELECT pg_reload_conf()")
    now = int(time.time())
    started = time.time()
    ctx.log(f"  seeding {size}: {counts['metrics']:,} metrics, {counts['logs']:,} logs, "
            f"{counts['spans']:,} spans over {counts['days']} day(s)")
    proc = subprocess.Popen(
        [os.path.join(BUILD, "bench", "seed_data"),
         "--url", ctx.pg_url, "--now", str(now), "--days", str(counts["days"]),
         "--metrics", str(counts["metrics"]), "--logs", str(counts["logs"]),
         "--spans", str(counts["spans"])],
        stdout=subprocess.PIPE, stderr=sys.stderr, text=True)
    out, _ = proc.communicate()
    if proc.returncode != 0:
        raise RuntimeError(f"seed_data failed ({proc.returncode})")
    loaded = json.loads(out.strip().splitlines()[-1])
    copied = time.time() - started
    ctx.psql("VACUUM ANALYZE metrics, logs, spans, agents, alerts")
    analysed = time.time() - started - copied
    admin_psql(ctx, "ALTER SYSTEM RESET max_wal_size")
    admin_psql(ctx, "SELECT pg_reload_conf()")

    # The server builds its indexes over the rows, as after an upgrade on a full database.
    restart_server(ctx, f"before-{size}-indexes")
    waited, missing = wait_for_indexes(ctx)
    built = extra_indexes(ctx)
    if built:
        ctx.psql("ANALYZE metrics, logs, spans")

    ctx.add(scenario, "rows loaded with COPY",
            loaded["metrics"] + loaded["logs"] + loaded["spans"],
            f"{loaded['metrics']:,} metrics in {loaded['series']} series, {loaded['logs']:,} logs,"
            f" {loaded['spans']:,} spans in {loaded['traces']:,} traces over {counts['days']} "
            f"day(s); COPY {copied:.0f} s, VACUUM ANALYZE {analysed:.0f} s")
    ctx.add(scenario, "server index build (s)", round(waited, 1),
            (f"{len(built)} indexes: {', '.join(built)}" if built else
             "the server built no index of its own") +
            (f"; WARNING: not ready: {', '.join(missing)}" if missing else ""))
    if not loaded["log_attributes"]:
        ctx.add(scenario, "logs.attributes", "absent", "the server's schema additions did not run")
    return trace_files(ctx, size, now)


def trace_files(ctx, size, now):
    """Trace ids of traces started in the hour before the end of the data (10 minutes inside
    it, so the default window of the single-request scenarios still holds them for the run),
    and the path files wrk turns through."""
    ids = ctx.psql("SELECT trace_id FROM spans WHERE start_time > to_timestamp(%d) - interval "
                   "'50 minutes' GROUP BY trace_id ORDER BY min(start_time) DESC LIMIT 200"
                   % now).split()
    ids_file = os.path.join(ctx.out, "trace-ids.txt")
    with open(ids_file, "w") as f:
        f.write("".join(i + "\n" for i in ids))
    return {"size": size, "now": now, "ids": ids, "ids_file": ids_file}


# --- one request line -------------------------------------------------------------------------

def url_of(route, q, window, trace_id=None):
    path = route.replace(":id", trace_id or "")
    query = {**q, **window.query()} if window else dict(q)
    return path + ("?" + urllib.parse.urlencode(query) if query else "")


def paths_file(ctx, name, route, q, window, ids):
    path = os.path.join(ctx.out, f"{name}-paths.txt")
    with open(path, "w") as f:
        for i in ids:
            if route == "/api/v1/traces/:id":
                f.write(url_of(route, q, window, i) + "\n")
            else:
                f.write(url_of(route, {**q, "trace_id": i}, window) + "\n")
    return path


def probe(ctx, route, q, window, data, headers):
    """One request, answered 200; gives its JSON answer."""
    trace_id = data["ids"][0] if data["ids"] else ""
    if q.get("trace_id") == "":  # the placeholder of a line that turns through the ids
        q = {**q, "trace_id": trace_id}
    status, body = ctx.request("GET", url_of(route, q, window, trace_id), headers=headers)
    return status, (json.loads(body) if body[:1] in (b"{", b"[") else body)


def measure(ctx, name, route, q, window, data, rotate=False):
    """Server and bare SQL for one kind of request: wrk against the server, query_baseline with
    the statements of STATEMENTS, both with CONNECTIONS connections; then the plans.
    `rotate`: the request names a trace id, taken in turn from the data set's ids."""
    headers = {"Authorization": "Bearer " + ctx.token()}
    wrk_args = {}
    if rotate:
        wrk_args = {"script": "paths.lua",
                    "env": {"KELVRA_BENCH_PATHS": paths_file(ctx, name, route, q, window,
                                                             data["ids"])}}
        target = "/"
    else:
        target = url_of(route, q, window)
    served = ctx.wrk(ctx.url + target, threads=4, connections=CONNECTIONS, headers=headers,
                     timeout=30, **wrk_args)
    result = {"server": served}
    statements = statements_for(ctx, route, q, window)
    if statements is None:
        return result
    request = write_request(os.path.join(ctx.out, f"{name}-request.txt"), statements)
    ids = ["--ids", data["ids_file"]] if rotate else []
    result["bare"] = ctx.baseline("query_baseline", ["--url", ctx.pg_url, "--request", request,
                                                     "--connections", CONNECTIONS,
                                                     "--seconds", ctx.seconds, *ids])
    plan_file = os.path.join(ctx.out, f"{name}-plan.txt")
    result["plan"] = ctx.baseline("query_baseline", ["--url", ctx.pg_url, "--request", request,
                                                     "--connections", 1, "--explain", plan_file,
                                                     *ids])
    result["plan_file"] = plan_file
    result["diff_file"] = os.path.join(ctx.out, f"{name}-sql-diff.txt")
    result["differs"] = compare_with_server(ctx, route, q, window, data, statements,
                                            result["diff_file"])
    return result


def compare_with_server(ctx, route, q, window, data, statements, diff_file):
    """Logs the statements the server sends for one request (log_statement = all, briefly) and
    compares their texts with `statements`; a difference is written to out/<name>-sql-diff.txt.
    Gives True when they differ, None when the log could not be read."""
    log_file = os.path.join(admin_psql(ctx, "SHOW data_directory").strip(), "server.log")
    try:
        offset = os.path.getsize(log_file)
    except OSError:
        return None
    admin_psql(ctx, "ALTER SYSTEM SET log_statement = 'all'")
    admin_psql(ctx, "SELECT pg_reload_conf()")
    time.sleep(0.3)
    try:
        probe(ctx, route, q, window, data, {"Authorization": "Bearer " + ctx.token()})
        time.sleep(0.3)
    finally:
        admin_psql(ctx, "ALTER SYSTEM RESET log_statement")
        admin_psql(ctx, "SELECT pg_reload_conf()")
    with open(log_file, errors="replace") as f:
        f.seek(offset)
        text = f.read()
    sent = []
    for entry in re.split(r"\n(?=\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)", text):
        m = re.match(r"\S+ \S+ \S+ \[\d+\] LOG:  (?:execute [^:]+|statement): (.*)", entry, re.S)
        if not m:
            continue
        sql = m.group(1).replace("\n\t", "\n")
        if re.match(r"\s*(SELECT|WITH)\b", sql) and "pg_reload_conf" not in sql:
            sent.append(sql.rstrip("\n"))
    ours = [s.text for s in statements]
    if sent == ours:
        if os.path.exists(diff_file):
            os.remove(diff_file)
        return False
    with open(diff_file, "w") as f:
        f.write("-- the server sent:\n" + "\n;\n".join(sent) + "\n\n-- the bench runs:\n" +
                "\n;\n".join(ours) + "\n")
    return True


def report(ctx, scenario, measured, label="", slow_reason=""):
    """The lines of one measured request kind; gives the server p50 in ms."""
    prefix = f"{label}: " if label else ""
    served = measured["server"]
    note = f"p50 {served['p50_ms']:.2f} ms, p99 {served['p99_ms']:.2f} ms"
    if served["non2xx"]:
        note += f"; {served['non2xx']} non-2xx answers"
    ctx.add(scenario, prefix + "server requests/s", served["rps"], note)
    bare = measured.get("bare")
    if not bare:
        ctx.add(scenario, prefix + "bare SQL", "not available",
                "the bench holds no statement text for this request yet")
        return
    ctx.add(scenario, prefix + "bare SQL requests/s", bare["rps"],
            f"p50 {bare['p50_ms']:.2f} ms, p99 {bare['p99_ms']:.2f} ms")
    if served["requests"] and served["p50_ms"] > 0 and bare["p50_ms"] > 0:
        ctx.add(scenario, prefix + "p50 ratio server/SQL",
                round(served["p50_ms"] / bare["p50_ms"], 2),
                "target <= 1.5" + sql_difference_note(measured))
    plan = measured["plan"]
    if plan["execution_ms"] > SLOW_MS:
        ctx.add(scenario, prefix + "SQL execution time (ms)", plan["execution_ms"],
                (f"slow SQL: {slow_reason}; " if slow_reason else "slow SQL; ") +
                f"EXPLAIN in bench/out/{os.path.basename(measured['plan_file'])}")
    report_generic_plan(ctx, scenario, prefix, measured)


def report_generic_plan(ctx, scenario, prefix, measured):
    """A line when the prepared statement's generic plan is slow and much slower than the plan
    for the parameters: the server prepares its statements, and PostgreSQL may settle on the
    generic plan from a statement's sixth run on a connection."""
    plan = measured["plan"]
    generic = plan.get("generic_ms", 0)
    if generic > 2 * plan["execution_ms"] and generic - plan["execution_ms"] > GENERIC_SLOWER_MS:
        ctx.add(scenario, prefix + "SQL generic plan ms", generic,
                f"planned for its parameters {plan['execution_ms']:.1f} ms; both plans in "
                f"bench/out/{os.path.basename(measured['plan_file'])}")


def sql_difference_note(measured):
    if measured.get("differs"):
        return ("; THE SERVER SENDS OTHER SQL: see bench/out/" +
                os.path.basename(measured["diff_file"]))
    return ""


# --- the single-request scenarios (1M set, default window) ------------------------------------

def compare(ctx, scenario, route, q, slow_reason, rotate=False):
    data = seed(ctx, "1m")
    headers = {"Authorization": "Bearer " + ctx.token()}
    window = Window(HOUR) if route not in ("/api/v1/traces/:id", "/api/v1/dashboard/overview") \
        else None
    status, answer = probe(ctx, route, q, window, data, headers)
    assert status == 200 and isinstance(answer, dict) and answer.get("count", 1) > 0, \
        (route, status, str(answer)[:300])
    report(ctx, scenario, measure(ctx, scenario, route, q, window, data, rotate),
           slow_reason=slow_reason)


def query_metrics(ctx):
    compare(ctx, "query-metrics", "/api/v1/metrics", SERIES,
            "the series filter and the window meet only in a BitmapAnd of two indexes")


def query_logs(ctx):
    compare(ctx, "query-logs", "/api/v1/logs", {**LOG_SEARCH, "limit": "100"},
            "the ILIKE pattern starts with a wildcard, so every record of the window is read")


def query_traces(ctx):
    compare(ctx, "query-traces", "/api/v1/traces", {"limit": "20"},
            "start_time has no index: the window is a full scan of spans, then a group and sort")


def trace_detail(ctx):
    compare(ctx, "trace-detail", "/api/v1/traces/:id", {}, "lookup by trace_id", rotate=True)


def overview(ctx):
    compare(ctx, "overview", "/api/v1/dashboard/overview", {},
            "COUNT(DISTINCT service) reads all of metrics on every request")


SCENARIOS = {
    "query-metrics": query_metrics,
    "query-logs": query_logs,
    "query-traces": query_traces,
    "trace-detail": trace_detail,
    "overview": overview,
}
