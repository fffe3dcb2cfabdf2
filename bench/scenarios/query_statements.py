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
    return [Sql("SELECT DISTINCT name FROM metrics ORDER BY name")]


# query_statements.cpp: the log search, the trace search and its per-trace form.
def is_json_number(text):
    return re.fullmatch(r"-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d{1,4})?", text) is not None


def attribute_filters(q):
    return [(k[len("attr."):], v) for k, v in q.items() if k.startswith("attr.")]


def append_attribute_match(s, column, key, value):
    """Containment of a one-key object: the value as text, and as the number or boolean it
    reads as."""
    def holding(value_json):
        return f"{column} @> " + s.placeholder(("P", "{%s:%s}" % (json.dumps(key), value_json))) \
            + "::jsonb"
    as_text = holding(json.dumps(value))
    if is_json_number(value) or value in ("true", "false"):
        s.append(f" AND ({as_text} OR {holding(value)})")
    else:
        s.append(" AND " + as_text)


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
        append_attribute_match(s, "attributes", key, value)
    s.bind(" ORDER BY timestamp DESC LIMIT ", ("P", str(int(q.get("limit", 100)))))
    return [s]


ERROR_SPAN = "lower(status_code) = 'error'"
STATUS_FILTERS = {"error": " AND " + ERROR_SPAN, "ok": " AND lower(status_code) = 'ok'",
                  "unset": " AND (status_code IS NULL OR status_code = '' OR "
                           "lower(status_code) = 'unset')", "": ""}


def has_span_filters(q):
    return bool(q.get("service") or q.get("operation") or q.get("status") or
                attribute_filters(q))


def append_span_filters(s, q, span_durations):
    if q.get("service"):
        s.bind(" AND service = ", ("P", q["service"]))
    if q.get("operation"):
        s.bind(" AND operation = ", ("P", q["operation"]))
    s.append(STATUS_FILTERS[q.get("status", "").lower()])
    if span_durations and q.get("min_duration"):
        s.bind(" AND duration_ns >= ", ("P", str(duration_ns(q["min_duration"]))))
    if span_durations and q.get("max_duration"):
        s.bind(" AND duration_ns <= ", ("P", str(duration_ns(q["max_duration"]))))
    for key, value in attribute_filters(q):
        append_attribute_match(s, "attributes", key, value)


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
        s = Sql("SELECT DISTINCT trace_id, service, operation, MIN(start_time), MAX(duration_ns)"
                "\n\t\t\tFROM spans WHERE start_time >= $1 AND start_time <= $2",
                window.params())
        append_span_filters(s, q, True)
        s.bind(" GROUP BY trace_id, service, operation ORDER BY MIN(start_time) DESC LIMIT ",
               limit)
        return [s]
    s = Sql("WITH picked AS (SELECT trace_id FROM spans WHERE start_time >= $1 AND "
            "start_time <= $2", window.params())
    bounds = ""
    if not q.get("min_duration") and not q.get("max_duration"):
        append_span_filters(s, q, False)
        s.append(" GROUP BY trace_id")
    else:
        s.append(" GROUP BY trace_id HAVING ")
        if has_span_filters(q):
            s.append("bool_or(TRUE")
            append_span_filters(s, q, False)
            s.append(") AND ")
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
        for p in s.params:
            lines.append(p[0] + ("\t" + esc(str(p[1])) if len(p) > 1 else ""))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path



SCENARIOS = {}
