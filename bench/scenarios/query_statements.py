"""The statements the server sends for each read request: the one place the bare SQL of the
query scenarios comes from (bench/query_baseline.cpp runs them).

Copied from src/server (metric_statements.cpp, query_statements.cpp, trace_queries.cpp,
metric_queries.cpp, overview_queries.cpp), and built from the same query parameters the
request's URL holds, as the server builds them: keep them in step with the server. Each run
checks them against what the server sends (query.compare_with_server).

A function of STATEMENTS takes the query parameters of a request and its window and gives the
statements, in order, or None where the request uses something this module does not hold
yet. A parameter is ("P", text), ("A", seconds before now, taken per request) or ("I",) for
the trace id of the turn. This module holds no scenario."""

import json
import re
import time

HOUR = 3600


class Window:
    """A time window: `relative` is the server's default (the last hour, taken anew per
    request); otherwise from/to are Unix seconds, given in the URL."""

    def __init__(self, seconds, to=None):
        self.seconds, self.to = seconds, to

    @property
    def relative(self):
        return self.to is None

    def query(self):
        return {} if self.relative else {"from": str(self.to - self.seconds), "to": str(self.to)}

    def params(self):
        if self.relative:
            return [("A", self.seconds), ("A", 0)]
        return [("P", timestamp_text(self.to - self.seconds)), ("P", timestamp_text(self.to))]


def timestamp_text(unix_seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S+00", time.gmtime(unix_seconds))


class Sql:
    """A statement built as the server's StatementBuilder builds it: placeholders numbered in
    the order the filters are appended."""

    def __init__(self, text, params=()):
        self.text, self.params = text, list(params)
        # Sent unprepared, planned for its values on every run, as the server sends the
        # searches whose plan depends on a value (AssembledStatement::planWithValues).
        self.plan_with_values = False

    def bind(self, fragment, param):
        self.text += fragment + self.placeholder(param)
        return self

    def placeholder(self, param):
        self.params.append(param)
        return f"${len(self.params)}"

    def append(self, text):
        self.text += text
        return self


DURATION_UNITS = {"ns": 1, "us": 10**3, "\u00b5s": 10**3, "\u03bcs": 10**3, "ms": 10**6,
                  "s": 10**9, "m": 60 * 10**9, "h": 3600 * 10**9}


def duration_ns(text):
    """base::parseDuration for the plain texts the scenarios use ("250ms", "1m", "1h30m")."""
    parts = re.findall(r"(\d+(?:\.\d*)?)([a-z\u00b5\u03bc]+)", text)
    if not parts or "".join(a + b for a, b in parts) != text:
        raise ValueError(f"not a duration: {text}")
    return int(sum(float(n) * DURATION_UNITS[u] for n, u in parts))


def window_ns(window):
    return (window.seconds if window else HOUR) * 10**9


# metric_statements.cpp: the series, its rollups and the grouped forms.
MAX_STEP_POINTS, MAX_ANSWER_POINTS, MAX_SERIES_POINTS, MAX_SERIES = 10000, 1000000, 1000, 1000
AGGREGATES = {"avg": "avg(value)", "min": "min(value)", "max": "max(value)",
              "sum": "sum(value)", "count": "count(*)",
              "p50": "percentile_cont(0.5) WITHIN GROUP (ORDER BY value)",
              "p90": "percentile_cont(0.9) WITHIN GROUP (ORDER BY value)",
              "p95": "percentile_cont(0.95) WITHIN GROUP (ORDER BY value)",
              "p99": "percentile_cont(0.99) WITHIN GROUP (ORDER BY value)", "rate": ""}
SERIES_RANK = 'dense_rank() OVER (ORDER BY series COLLATE "C" NULLS LAST) AS series_rank'


def metrics_statements(q, window):
    service, name = q.get("service") or "system", q.get("name") or "cpu.usage_percent"
    host, group_by, agg = q.get("host", ""), q.get("group_by", ""), q.get("agg") or "avg"
    step_ns = None
    max_series = MAX_SERIES
    if q.get("step"):
        step_ns = duration_ns(q["step"])
        step_ns -= step_ns % 1000
        buckets = max(1, window_ns(window) // step_ns + 1)
        max_series = min(MAX_SERIES, MAX_ANSWER_POINTS // buckets)
    s = Sql("", [("P", service), ("P", name), *window.params()])
    p_host = s.placeholder(("P", host)) if host else ""
    p_step = s.placeholder(("P", str(step_ns // 1000))) if step_ns else ""
    p_key = p_rank = ""
    if group_by:
        p_key = s.placeholder(("P", group_by))
        p_rank = s.placeholder(("P", str(max_series + 1)))
    where = ("FROM metrics WHERE service = $1 AND name = $2 AND timestamp >= $3 AND "
             "timestamp <= $4") + (" AND host = " + p_host if p_host else "")
    column = f"tags ->> {p_key}::text"
    if not step_ns:
        if not group_by:
            return [s.append(f"SELECT timestamp, value {where} ORDER BY timestamp ASC LIMIT 1000")]
        return [s.append(
            "SELECT series, timestamp, value FROM (SELECT series, timestamp, value, "
            "row_number() OVER (PARTITION BY series ORDER BY timestamp, id) AS n, " +
            SERIES_RANK + f" FROM (SELECT {column} AS series, timestamp, value, id {where}) m) p "
            f"WHERE n <= {MAX_SERIES_POINTS} AND series_rank <= {p_rank} ORDER BY series_rank, n")]
    samples = "SELECT " + (f"{column} AS series, " if group_by else "")
    if agg != "rate":
        samples += "timestamp, value " + where
        aggregate = AGGREGATES[agg]
    else:
        samples += ("timestamp, CASE WHEN right(metric_type, 6) = '_delta' THEN value "
                    "WHEN lag(value) OVER w IS NULL THEN 0 "
                    "WHEN value >= lag(value) OVER w THEN value - lag(value) OVER w "
                    "ELSE value END AS value " + where +
                    " WINDOW w AS (PARTITION BY host, metric_type, tags ORDER BY timestamp, id)")
        aggregate = f"sum(value) * 1000000 / {p_step}::bigint"
    bucket = (f"date_bin({p_step}::bigint * interval '1 microsecond', timestamp, "
              "$3::timestamptz) AS bucket")
    if not group_by:
        return [s.append(f"SELECT {bucket}, {aggregate} FROM ({samples}) p GROUP BY bucket "
                         "ORDER BY bucket")]
    return [s.append(f"SELECT series, bucket, value FROM (SELECT series, {bucket}, {aggregate} AS "
                     f"value, {SERIES_RANK} FROM ({samples}) p GROUP BY series, bucket) b WHERE "
                     f"series_rank <= {p_rank} ORDER BY series_rank, bucket")]


def metric_names_statements(q, window):
    return [Sql("WITH RECURSIVE\npairs AS ((SELECT service, name FROM metrics ORDER BY service, "
                "name LIMIT 1)\n  UNION ALL SELECT next.service, next.name FROM pairs, LATERAL "
                "(SELECT service, name FROM metrics\n    WHERE (service, name) > (pairs.service, "
                "pairs.name) ORDER BY service, name LIMIT 1) next)\nSELECT DISTINCT name FROM "
                "pairs ORDER BY name")]


# query_statements.cpp: the log search, the trace search and its per-trace form.
def is_json_number(text):
    return re.fullmatch(r"-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d{1,4})?", text) is not None


def attribute_filters(q):
    return [(k[len("attr."):], v) for k, v in q.items() if k.startswith("attr.")]


def attribute_match(s, column, key, value):
    """Containment of a one-key object: the value as text, and as the number or boolean it
    reads as."""
    def holding(value_json):
        return f"{column} @> " + s.placeholder(("P", "{%s:%s}" % (json.dumps(key), value_json))) \
            + "::jsonb"
    as_text = holding(json.dumps(value))
    if is_json_number(value) or value in ("true", "false"):
        return f" AND ({as_text} OR {holding(value)})"
    return " AND " + as_text


def log_statements(q, window, with_attributes=True):
    s = Sql("SELECT timestamp, service, host, level, message, source, container_id, "
            "attributes \n\t\t\tFROM logs WHERE timestamp >= $1 AND timestamp <= $2"
            if with_attributes else
            "SELECT timestamp, service, host, level, message, source, container_id \n\t\t\t"
            "FROM logs WHERE timestamp >= $1 AND timestamp <= $2", window.params())
    if q.get("service"):
        s.bind(" AND service = ", ("P", q["service"]))
    if q.get("level"):
        s.bind(" AND level = ", ("P", q["level"]))
    if q.get("q"):
        s.bind(" AND message ILIKE ", ("P", f"%{q['q']}%"))
    if "trace_id" in q:
        s.bind(" AND trace_id = ", ("I",) if q["trace_id"] == "" else ("P", q["trace_id"]))
    if q.get("host"):
        s.bind(" AND host = ", ("P", q["host"]))
    attributes = attribute_filters(q)
    if attributes and not with_attributes:
        s.append(" AND FALSE")
    for key, value in attributes:
        s.append(attribute_match(s, "attributes", key, value))
    s.bind(" ORDER BY timestamp DESC LIMIT ", ("P", str(int(q.get("limit", 100)))))
    s.plan_with_values = bool(q.get("q") or "trace_id" in q or attributes)
    return [s]


ERROR_SPAN = "lower(status_code) = 'error'"
STATUS_FILTERS = {"error": " AND " + ERROR_SPAN, "ok": " AND lower(status_code) = 'ok'",
                  "unset": " AND (status_code IS NULL OR status_code = '' OR "
                           "lower(status_code) = 'unset')", "": ""}


def has_value_dependent_filters(q):
    return bool(q.get("operation") or q.get("status") or attribute_filters(q) or
                q.get("min_duration") or q.get("max_duration"))


def has_span_filters(q):
    return bool(q.get("service") or q.get("operation") or q.get("status") or
                attribute_filters(q))


def span_conditions(s, q, span_durations):
    """" AND <condition>" for each span filter, its placeholders bound once."""
    text = ""
    if q.get("service"):
        text += " AND service = " + s.placeholder(("P", q["service"]))
    if q.get("operation"):
        text += " AND operation = " + s.placeholder(("P", q["operation"]))
    text += STATUS_FILTERS[q.get("status", "").lower()]
    if span_durations and q.get("min_duration"):
        text += " AND duration_ns >= " + s.placeholder(("P", str(duration_ns(q["min_duration"]))))
    if span_durations and q.get("max_duration"):
        text += " AND duration_ns <= " + s.placeholder(("P", str(duration_ns(q["max_duration"]))))
    for key, value in attribute_filters(q):
        text += attribute_match(s, "attributes", key, value)
    return text


def trace_duration_bounds(s, q):
    extent = "EXTRACT(EPOCH FROM MAX(end_time) - MIN(start_time)) * 1000000000"
    bounds = []
    if q.get("min_duration"):
        bounds.append(f"{extent} >= " + s.placeholder(("P", str(duration_ns(q["min_duration"])))))
    if q.get("max_duration"):
        bounds.append(f"{extent} <= " + s.placeholder(("P", str(duration_ns(q["max_duration"])))))
    return " AND ".join(bounds)


def trace_statements(q, window):
    limit = ("P", str(int(q.get("limit", 20))))
    if q.get("group") != "trace":
        s = Sql("WITH traces AS MATERIALIZED (SELECT trace_id, MIN(start_time) AS first_start, "
                "MAX(start_time) AS last_start\nFROM spans WHERE start_time >= $1 AND "
                "start_time <= $2", window.params())
        conditions = span_conditions(s, q, True)
        p_limit = s.placeholder(limit)
        matching = f" FILTER (WHERE start_time >= $1 AND start_time <= $2{conditions})"
        s.plan_with_values = has_value_dependent_filters(q)
        return [s.append(
            f"{conditions} GROUP BY trace_id),\npicked AS (SELECT trace_id FROM traces WHERE "
            "last_start BETWEEN (SELECT MIN(first_start) FROM (SELECT first_start FROM traces "
            f"ORDER BY first_start DESC LIMIT {p_limit}) newest) AND $2)\nSELECT "
            "picked.trace_id, g.service, g.operation, g.first_start, g.longest FROM picked CROSS "
            f"JOIN LATERAL (SELECT service, operation, MIN(start_time){matching} AS first_start, "
            f"MAX(duration_ns){matching} AS longest FROM spans WHERE trace_id = picked.trace_id "
            f"GROUP BY service, operation HAVING COUNT(*){matching} > 0) g\n"
            f"ORDER BY g.first_start DESC, picked.trace_id, g.service, g.operation LIMIT {p_limit}")]
    s = Sql("WITH picked AS (SELECT trace_id FROM spans WHERE start_time >= $1 AND "
            "start_time <= $2", window.params())
    bounds = ""
    if not q.get("min_duration") and not q.get("max_duration"):
        s.append(span_conditions(s, q, False) + " GROUP BY trace_id")
    else:
        s.append(" GROUP BY trace_id HAVING ")
        if has_span_filters(q):
            s.append("bool_or(TRUE" + span_conditions(s, q, False) + ") AND ")
        bounds = trace_duration_bounds(s, q)
        s.append(bounds)
    s.bind(" ORDER BY MIN(start_time) DESC, trace_id LIMIT ", limit)
    root_first = "ORDER BY COALESCE(parent_span_id, '') <> '', start_time, span_id"
    s.append(f")\nSELECT trace_id, (array_agg(service {root_first}))[1], (array_agg(operation "
             f"{root_first}))[1], MIN(start_time), MAX(end_time), COUNT(*), COUNT(*) FILTER "
             f"(WHERE {ERROR_SPAN}), to_jsonb(array_agg(DISTINCT service ORDER BY service))\n"
             "FROM picked JOIN spans USING (trace_id) GROUP BY trace_id")
    if bounds:
        s.append(" HAVING " + bounds)
    s.append(" ORDER BY MIN(start_time) DESC, trace_id")
    s.plan_with_values = True
    return [s]


# trace_queries.cpp
def trace_detail_statements(q, window):
    columns = "duration_ns, status_code, status_message, kind"
    if q.get("attributes") == "true":
        columns += ", attributes"
    return [Sql("\n\t\tSELECT trace_id, span_id, parent_span_id, service, operation, start_time, "
                f"end_time, {columns}\n\t\tFROM spans WHERE trace_id = $1 ORDER BY start_time",
                [("I",)])]


# overview_queries.cpp: distinct services by an index skip scan.
def skip_scan(alias, table):
    return (f"{alias} AS ((SELECT service FROM {table} ORDER BY service LIMIT 1)\n"
            f"  UNION ALL SELECT (SELECT service FROM {table} WHERE service > {alias}.service "
            f"ORDER BY service LIMIT 1)\n  FROM {alias} WHERE {alias}.service IS NOT NULL)")


def services_statements(q, window):
    return [Sql(f"WITH RECURSIVE\n{skip_scan('m', 'metrics')},\n{skip_scan('s', 'spans')}\n"
                "SELECT service FROM m WHERE service IS NOT NULL\n"
                "UNION SELECT service FROM s WHERE service IS NOT NULL ORDER BY service")]


def overview_statements(q, window):
    return [Sql(f"WITH RECURSIVE\n{skip_scan('m', 'metrics')}\n"
                "SELECT (SELECT COUNT(*) FROM agents),\n"
                "  (SELECT COUNT(*) FROM agents WHERE status = 'active'),\n"
                "  (SELECT COUNT(*) FROM alerts WHERE status = 'firing'),\n"
                "  (SELECT COUNT(*) FROM m WHERE service IS NOT NULL)")]


STATEMENTS = {
    "/api/v1/metrics": metrics_statements,
    "/api/v1/metrics/names": metric_names_statements,
    "/api/v1/logs": log_statements,
    "/api/v1/traces": trace_statements,
    "/api/v1/traces/:id": trace_detail_statements,
    "/api/v1/services": services_statements,
    "/api/v1/dashboard/overview": overview_statements,
}


def write_request(path, statements):
    """The request file of query_baseline: one item a line in COPY's text escaping."""
    def esc(text):
        return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
    lines = []
    for s in statements:
        lines.append("S\t" + esc(s.text))
        if s.plan_with_values:
            lines.append("U")
        for p in s.params:
            lines.append(p[0] + ("\t" + esc(str(p[1])) if len(p) > 1 else ""))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path



SCENARIOS = {}
