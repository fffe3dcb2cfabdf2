"""Scenario soak: a long run of mixed load at a fixed pace, watching the server for growth.

Every kind of request runs at its own fixed rate for KELVRA_SOAK_SECONDS (default 1800):
agent ingestion (metrics, logs, spans as JSON) and OTLP protobuf exports (traces, logs,
metrics) with an API key over kept-alive connections, as agents and exporters send them;
every read endpoint with an access token, and logins (right and wrong passwords, plus a
deliberate lock-out now and then), each on a connection of its own. A slot that comes due
more than MAX_LAG late is skipped and counted, so a slow server gets the same pace, not a
burst.

The server's resident memory (VmRSS) and open descriptors (/proc/PID/fd) are sampled every
SAMPLE_EVERY seconds into out/soak-samples.csv. The level of the LEVEL_WINDOW after the first
REFERENCE_AFTER seconds is the reference; the level of the last LEVEL_WINDOW, as the load
ends, must be within TOLERANCE of it.

Every row carries this run's marker (one service name per kind) and a key "<request>/<row>"
(a tag, the message's first word or a span attribute). Once the load has ended, the
acknowledged requests and the row keys each kind's request holds go into two tables, and
one query compares them with the stored rows: missing, stored more than once, or stored
without an acknowledgement."""

import collections
import csv
import datetime
import http.client
import json
import os
import random
import re
import statistics
import threading
import time
import urllib.parse
import uuid

import otlp_data
import otlp_proto
from scenarios import auth, ingest

SECONDS = int(os.environ.get("KELVRA_SOAK_SECONDS", "1800"))
SAMPLE_EVERY = 10
REFERENCE_AFTER = 60
# A level is the median of the samples of this many seconds: one sample can fall on a
# moment with more requests (so more connections) in flight than usual.
LEVEL_WINDOW = 60
PROGRESS_EVERY = 60
TOLERANCE = 0.05
MAX_LAG = 1.0
# Requests per kept-alive connection before it is closed and opened again, so that the
# connections' opening and closing paths run all along too.
RECONNECT_EVERY = 200
LOGIN_ACCOUNTS = 8
ROWS = 10  # rows of an agent request
QUERY_DATA = "query-data"
PROTOBUF = "application/x-protobuf"
ACKED, TEMPLATE = "soak_acked", "soak_template"


def now_text(offset_ns=0):
    t = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(
        microseconds=offset_ns // 1000)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def socket_ports():
    """inode -> (local port, remote port, state) of every IPv4 and IPv6 TCP socket."""
    ports = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
                ports[inode] = (int(local.rsplit(":", 1)[1], 16),
                                int(remote.rsplit(":", 1)[1], 16), state)
    return ports


def descriptors(pid, server_port, pg_port):
    """The process's open descriptors: all of them, the connections of clients and those
    to PostgreSQL among them, and all but the clients' connections."""
    fd_dir = f"/proc/{pid}/fd"
    ports = socket_ports()
    counts = {"fds": 0, "client_conns": 0, "db_conns": 0}
    for fd in os.listdir(fd_dir):
        counts["fds"] += 1
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except FileNotFoundError:  # closed meanwhile
            continue
        m = re.fullmatch(r"socket:\[(\d+)\]", target)
        local, remote, state = ports.get(m.group(1), (0, 0, "")) if m else (0, 0, "")
        if local == server_port and state != "0A":  # 0A: listening
            counts["client_conns"] += 1
        elif remote == pg_port:
            counts["db_conns"] += 1
    # What the server holds of its own: the count a leak of descriptors would raise, without
    # the client connections, which follow the requests in flight.
    counts["own_fds"] = counts["fds"] - counts["client_conns"]
    return counts


def status_values(pid):
    """Threads and the two parts of the resident memory: anonymous (the heap, stacks) and
    file-backed (code and data of the binary and its libraries, which grow as more of them is
    touched, then stay)."""
    wanted = {"Threads:": "threads", "RssAnon:": "rss_anon_kb", "RssFile:": "rss_file_kb"}
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name, _, rest = line.partition("\t")
            if name in wanted:
                values[wanted[name]] = int(rest.split()[0])
    return values


def percentile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


class KeptAlive:
    """One ingestion worker's HTTP/1.1 connection, kept alive between requests."""

    def __init__(self, port):
        self.port = port
        self.conn = None
        self.used = 0

    def post(self, path, data, headers):
        if self.conn is None or self.used >= RECONNECT_EVERY:
            self.close()
            self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        self.used += 1
        try:
            self.conn.request("POST", path, body=data, headers=headers)
            response = self.conn.getresponse()
            return response.status, response.read()
        except (OSError, http.client.HTTPException):
            self.close()
            raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
        self.conn, self.used = None, 0


class Kind:
    def __init__(self, name, rate, workers, send, expected=(200,), kept_alive=False):
        self.name, self.rate, self.workers, self.send = name, rate, workers, send
        self.expected, self.kept_alive = set(expected), kept_alive


class Soak:
    def __init__(self, ctx):
        self.ctx = ctx
        self.run = uuid.uuid4().hex[:8]
        self.key = {"Authorization": "Bearer " + ctx.api_key()}
        self.token = {"Authorization": "Bearer " + ctx.token()}
        self.lock = threading.Lock()
        self.statuses = collections.defaultdict(collections.Counter)
        self.latencies = collections.defaultdict(list)
        self.missed = collections.Counter()
        self.acked = collections.defaultdict(list)  # kind -> acknowledged request numbers
        self.trace_ids = collections.deque(maxlen=1000)
        self.unexpected = collections.Counter()  # (kind, status) -> n
        self.requests = 0
        self.stop = threading.Event()

    def service(self, kind):
        return f"soak-{self.run}-{kind}"

    def host(self, n):
        return f"soak-{self.run}-host-{n % 2}"

    # --- answers
    def record(self, kind, status, started):
        with self.lock:
            self.requests += 1
            self.statuses[kind.name][status] += 1
            self.latencies[kind.name].append(time.monotonic() - started)
            if status not in kind.expected:
                self.unexpected[(kind.name, status)] += 1

    def acknowledge(self, kind, rid, trace_ids=()):
        with self.lock:
            self.acked[kind.name].append(rid)
            self.trace_ids.extend(trace_ids)

    def post_rows(self, kind, conn, rid, path, data, content_type, answer, trace_ids=()):
        """POSTs one ingestion request; a 200 with the expected answer acknowledges its rows."""
        started = time.monotonic()
        try:
            status, body = conn.post(path, data, {**self.key, "Content-Type": content_type})
        except (OSError, http.client.HTTPException) as e:
            return self.record(kind, "error " + type(e).__name__, started)
        if status == 200:
            if body == answer or (content_type != PROTOBUF and parsed(body) == answer):
                self.acknowledge(kind, rid, trace_ids)
            else:
                status = "200 with an unexpected answer"
                self.ctx.log(f"soak: {kind.name} answered 200 {body[:300]!r}", flush=True)
        self.record(kind, status, started)

    def get(self, kind, path, headers=None, method="GET", body=None):
        started = time.monotonic()
        try:
            status, answer = self.ctx.request(method, path, body,
                                              self.token if headers is None else headers)
        except (OSError, http.client.HTTPException) as e:
            status, answer = "error " + type(e).__name__, b""
        self.record(kind, status, started)
        return status, answer

    # --- agent ingestion (JSON)
    def agent_metrics(self, kind, n, conn):
        body = ingest.metrics_body(ROWS)
        for i, sample in enumerate(body["metrics"]):
            sample.update(service=self.service(kind.name), host=self.host(n))
            sample["tags"]["soak"] = f"{n}/{i}"
        self.post_rows(kind, conn, n, "/api/v1/ingest/metrics", json.dumps(body).encode(),
                       "application/json", {"count": ROWS, "status": "received"})

    def agent_logs(self, kind, n, conn):
        levels = ["info", "info", "warn", "error", "debug"]
        logs = [{"timestamp": now_text(), "service": self.service(kind.name),
                 "host": self.host(n), "level": levels[i % len(levels)],
                 "message": (f"{n}/{i} upstream timeout after {i} s" if i % 4 == 0 else
                             f"{n}/{i} GET /api/orders/{i} answered 200 in {i} ms"),
                 "source": "soak", "container_id": f"c-{n % 3}"} for i in range(ROWS)]
        self.post_rows(kind, conn, n, "/api/v1/ingest/logs", json.dumps({"logs": logs}).encode(),
                       "application/json", {"count": ROWS, "status": "received"})

    def agent_traces(self, kind, n, conn):
        trace_id = f"{self.run}{n:016x}{0xa9e17:08x}"
        spans = [{"trace_id": trace_id, "span_id": f"{n:08x}{i:08x}",
                  "parent_span_id": "" if i == 0 else f"{n:08x}{0:08x}",
                  "service": self.service(kind.name), "operation": f"op-{i}",
                  "start_time": now_text(i * 1_000_000),
                  "end_time": now_text(i * 1_000_000 + 5_000_000),
                  "duration_ns": 5_000_000, "status_code": "OK",
                  "kind": "SERVER" if i == 0 else "INTERNAL",
                  "attributes": {"soak": f"{n}/{i}", "http.method": "GET"}} for i in range(ROWS)]
        self.post_rows(kind, conn, n, "/api/v1/ingest/traces",
                       json.dumps({"spans": spans}).encode(), "application/json",
                       {"count": ROWS, "status": "received"}, [trace_id])

    # --- OTLP (protobuf): the requests of otlp_data, marked with this run's keys
    def otlp_traces(self, kind, n, conn):
        request, trace_ids = otlp_data.trace_request(2, ROWS // 2), []
        for r, resource_spans in enumerate(request["resourceSpans"]):
            resource_spans["resource"]["attributes"][0]["value"]["stringValue"] = \
                self.service(kind.name)
            trace_id = f"{self.run}{n:016x}{r:08x}"
            trace_ids.append(trace_id)
            for j, span in enumerate(resource_spans["scopeSpans"][0]["spans"]):
                span["traceId"], span["spanId"] = trace_id, f"{n:08x}{r:04x}{j:04x}"
                if span["parentSpanId"]:
                    span["parentSpanId"] = f"{n:08x}{r:04x}{0:04x}"
                span["attributes"].append({"key": "soak",
                                           "value": {"stringValue": f"{n}/{r}.{j}"}})
        self.post_rows(kind, conn, n, "/v1/traces",
                       otlp_proto.encode("ExportTraceServiceRequest", request), PROTOBUF, b"",
                       trace_ids)

    def otlp_logs(self, kind, n, conn):
        request, _ = otlp_data.logs_request(records=ROWS, resources=2)
        for r, resource_logs in enumerate(request["resourceLogs"]):
            set_service(resource_logs["resource"], self.service(kind.name))
            for j, record in enumerate(resource_logs["scopeLogs"][0]["logRecords"]):
                record["body"]["stringValue"] = f"{n}/{r}.{j} " + record["body"]["stringValue"]
        self.post_rows(kind, conn, n, "/v1/logs",
                       otlp_proto.encode("ExportLogsServiceRequest", request), PROTOBUF, b"")

    def otlp_metrics(self, kind, n, conn):
        request, _ = otlp_data.metrics_request(resources=1)
        mark_metric_points(request, self.service(kind.name), n)
        self.post_rows(kind, conn, n, "/v1/metrics",
                       otlp_proto.encode("ExportMetricsServiceRequest", request), PROTOBUF, b"")

    # --- reads (access token)
    def query_metrics(self, kind, n, conn):
        self.get(kind, "/api/v1/metrics?" + urllib.parse.urlencode(
            {"service": self.service("ingest-metrics"), "name": f"metric.{n % ROWS}",
             "from": "15m"}))

    def query_logs(self, kind, n, conn):
        # Searches that find their 50 records: one that matches nothing reads the whole
        # window (the pattern starts with a wildcard) and would set the pace of this kind.
        agent = n % 2 == 1
        search = {"service": self.service("ingest-logs" if agent else "otlp-logs"),
                  "from": "15m", "limit": 50}
        search.update({"q": "timeout" if agent else "orders"} if n % 3 else {"level": "error"})
        self.get(kind, "/api/v1/logs?" + urllib.parse.urlencode(search))

    def query_traces(self, kind, n, conn):
        service = self.service("ingest-traces" if n % 2 else "otlp-traces")
        self.get(kind, "/api/v1/traces?" + urllib.parse.urlencode(
            {"service": service, "from": "15m", "limit": 20}))

    def trace_detail(self, kind, n, conn):
        with self.lock:
            ids = len(self.trace_ids)
            trace_id = self.trace_ids[random.randrange(ids)] if ids else None
        if trace_id is None:
            with self.lock:
                self.missed[kind.name] += 1
            return
        self.get(kind, "/api/v1/traces/" + trace_id)

    def fixed_get(self, path):
        return lambda kind, n, conn: self.get(kind, path)

    # --- logins
    def login(self, kind, n, conn):
        account = self.accounts[n % len(self.accounts)]
        self.get(kind, "/api/v1/auth/login", {}, "POST", account)

    def login_wrong(self, kind, n, conn):
        # Each account also logs in rightly about 4 times as often, which clears its
        # failures, so these never add up to a lock-out.
        account = self.accounts[n % len(self.accounts)]
        self.get(kind, "/api/v1/auth/login", {}, "POST",
                 {"email": account["email"], "password": "wrong-password"})

    def lockout(self, kind, n, conn):
        """Five wrong passwords lock an address: on an unknown address (every even round)
        the fifth is still 401 and the sixth 429; on an account just registered the fifth
        already answers 429."""
        email = f"soak-{self.run}-lock-{n}@example.com"
        known = n % 2 == 1
        if known:
            self.get(kind, "/api/v1/auth/register", {}, "POST",
                     {"email": email, "password": "bench-password"})
        answers = [self.get(kind, "/api/v1/auth/login", {}, "POST",
                            {"email": email, "password": "wrong-password"})[0]
                   for _ in range(6)]
        expected = [401] * 4 + ([429, 429] if known else [401, 429])
        if answers != expected:
            with self.lock:
                self.unexpected[(kind.name, f"sequence {answers}")] += 1

    def kinds(self):
        return [
            Kind("ingest-metrics", 40, 4, self.agent_metrics, kept_alive=True),
            Kind("ingest-logs", 40, 4, self.agent_logs, kept_alive=True),
            Kind("ingest-traces", 20, 2, self.agent_traces, kept_alive=True),
            Kind("otlp-traces", 20, 2, self.otlp_traces, kept_alive=True),
            Kind("otlp-logs", 20, 2, self.otlp_logs, kept_alive=True),
            Kind("otlp-metrics", 2, 2, self.otlp_metrics, kept_alive=True),
            Kind("query-metrics", 20, 4, self.query_metrics),
            Kind("metric-names", 1, 2, self.fixed_get("/api/v1/metrics/names")),
            Kind("query-logs", 20, 4, self.query_logs),
            Kind("query-traces", 2, 2, self.query_traces),
            Kind("trace-detail", 40, 4, self.trace_detail),
            Kind("services", 1, 2, self.fixed_get("/api/v1/services")),
            Kind("overview", 1, 2, self.fixed_get("/api/v1/dashboard/overview")),
            Kind("agents", 2, 2, self.fixed_get("/api/v1/agents")),
            Kind("alerts", 2, 2, self.fixed_get("/api/v1/alerts")),
            Kind("login", 2, 8, self.login),
            Kind("login-wrong", 0.5, 4, self.login_wrong, expected=(401,)),
            Kind("lockout", 1 / 30, 1, self.lockout, expected=(201, 401, 429)),
        ]

    # --- pacing
    def worker(self, kind, index, start, end, conn):
        n = index
        while not self.stop.is_set():
            due = start + n / kind.rate
            if due >= end:
                break
            late = time.monotonic() - due
            if late < 0:
                self.stop.wait(-late)
                continue
            if late > MAX_LAG:
                with self.lock:
                    self.missed[kind.name] += 1
            else:
                try:
                    kind.send(kind, n, conn)
                except Exception as e:  # a fault of this client must not end the run silently
                    self.record(kind, "client error " + type(e).__name__, time.monotonic())
                    self.ctx.log(f"soak: {kind.name} client error {e!r}", flush=True)
            n += kind.workers

    def sample(self):
        pid = self.ctx.server.pid
        with self.lock:
            requests, unexpected = self.requests, sum(self.unexpected.values())
        return {"elapsed_s": round(time.monotonic() - self.start, 1),
                "rss_kb": self.ctx.rss_kb(), **status_values(pid),
                **descriptors(pid, self.ctx.port, urllib.parse.urlparse(self.ctx.pg_url).port),
                "requests": requests, "unexpected": unexpected}

    def sampler(self, end, samples):
        k = 0
        while True:
            due = self.start + k * SAMPLE_EVERY
            if due > end + 0.001:
                return
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                s = self.sample()
            except OSError:  # /proc/PID is gone: the server has exited
                self.ctx.log("soak: THE SERVER HAS EXITED; stopping the load", flush=True)
                self.stop.set()
                return
            samples.append(s)
            if k and k * SAMPLE_EVERY % PROGRESS_EVERY == 0:
                minutes, seconds = divmod(int(k * SAMPLE_EVERY), 60)
                self.ctx.log(f"soak: {minutes:3d}m{seconds:02d}s  {s['requests']:>9,} requests  "
                             f"RSS {s['rss_kb'] / 1024:7.1f} MB  {s['fds']:4d} fds  "
                             f"{s['threads']} threads  {s['unexpected']} unexpected answers",
                             flush=True)
            k += 1

    def setup(self):
        self.accounts = auth.register_accounts(self.ctx, LOGIN_ACCOUNTS)
        for i in range(2):
            status, body = self.ctx.request("POST", "/api/v1/agents/register", {
                "hostname": self.host(i), "ip": "127.0.0.1", "version": "soak"}, self.token)
            assert status == 200, (status, body)
        for severity in ("warning", "critical", "info"):
            status, body = self.ctx.request("POST", "/api/v1/alerts", {
                "name": f"soak {severity}", "severity": severity,
                "service": self.service("ingest-metrics"), "host": self.host(0),
                "message": "raised by the soak run"}, self.token)
            assert status == 200, (status, body)

    def load(self, seconds):
        kinds = self.kinds()
        samples = []
        self.start = time.monotonic() + 0.5
        end = self.start + seconds
        # The kept-alive connections stay open until the last sample has been taken, so the
        # workers that finish first do not lower the last level.
        conns = []
        threads = []
        for kind in kinds:
            for i in range(kind.workers):
                conn = KeptAlive(self.ctx.port) if kind.kept_alive else None
                conns += [conn] if conn else []
                threads.append(threading.Thread(target=self.worker, daemon=True,
                                                args=(kind, i, self.start, end, conn)))
        sampler = threading.Thread(target=self.sampler, args=(end, samples), daemon=True)
        for t in threads + [sampler]:
            t.start()
        sampler.join()
        for t in threads:
            t.join(timeout=120)
        for conn in conns:
            conn.close()
        return kinds, samples

    # --- the stored rows
    def check_rows(self):
        """Per ingestion kind: rows acknowledged, stored (of those), missing, stored more than
        once, and stored without an acknowledgement."""
        templates = {"ingest-metrics": [str(i) for i in range(ROWS)],
                     "ingest-logs": [str(i) for i in range(ROWS)],
                     "ingest-traces": [str(i) for i in range(ROWS)],
                     "otlp-traces": [f"{r}.{j}" for r in range(2) for j in range(ROWS // 2)],
                     "otlp-logs": [f"{r}.{j}" for r in range(2) for j in range(ROWS // 2)],
                     "otlp-metrics": mark_metric_points(otlp_data.metrics_request(1)[0], "", 0)}
        # The row key of each kind's stored rows: "<request>/<row>".
        keys = {"ingest-metrics": ("metrics", "tags->>'soak'"),
                "otlp-metrics": ("metrics", "(tags->>'soak') || ':' || name || ':' || "
                                            "coalesce(tags->>'le', '')"),
                "ingest-logs": ("logs", "split_part(message, ' ', 1)"),
                "otlp-logs": ("logs", "split_part(message, ' ', 1)"),
                "ingest-traces": ("spans", "attributes->>'soak'"),
                "otlp-traces": ("spans", "attributes->>'soak'")}
        acked_file = os.path.join(self.ctx.out, "soak-acknowledged.copy")
        template_file = os.path.join(self.ctx.out, "soak-row-keys.copy")
        with open(acked_file, "w") as f:
            f.write("".join(f"{kind}\t{rid}\n" for kind, rids in self.acked.items()
                            for rid in rids))
        with open(template_file, "w") as f:
            f.write("".join(f"{kind}\t{sub}\n" for kind, subs in templates.items()
                            for sub in subs))
        self.ctx.psql(f"DROP TABLE IF EXISTS {ACKED}, {TEMPLATE}; "
                      f"CREATE TABLE {ACKED} (kind text, rid bigint); "
                      f"CREATE TABLE {TEMPLATE} (kind text, sub text)")
        self.ctx.psql(f"\\copy {ACKED} FROM '{acked_file}'")
        self.ctx.psql(f"\\copy {TEMPLATE} FROM '{template_file}'")
        stored = " UNION ALL ".join(
            f"SELECT '{kind}' AS kind, {key} AS k FROM {table} "
            f"WHERE service = '{self.service(kind)}'" for kind, (table, key) in keys.items())
        figures = self.ctx.psql(f"""
            WITH stored AS (
                SELECT kind, split_part(k, '/', 1) AS rid, substr(k, strpos(k, '/') + 1) AS sub,
                       count(*) AS n
                FROM ({stored}) s GROUP BY 1, 2, 3),
            expected AS (
                SELECT a.kind, a.rid::text AS rid, t.sub
                FROM {ACKED} a JOIN {TEMPLATE} t USING (kind))
            SELECT coalesce(e.kind, s.kind),
                   count(e.rid),
                   coalesce(sum(s.n) FILTER (WHERE e.rid IS NOT NULL), 0),
                   count(*) FILTER (WHERE e.rid IS NOT NULL AND s.n IS NULL),
                   count(*) FILTER (WHERE e.rid IS NOT NULL AND s.n > 1),
                   coalesce(sum(s.n) FILTER (WHERE e.rid IS NULL), 0)
            FROM expected e FULL JOIN stored s
                ON e.kind = s.kind AND e.rid = s.rid AND e.sub = s.sub
            GROUP BY 1 ORDER BY 1""")
        self.ctx.psql(f"DROP TABLE {ACKED}, {TEMPLATE}")
        rows = {}
        for line in figures.split():
            kind, *numbers = line.split("|")
            rows[kind] = dict(zip(("acked", "stored", "missing", "doubled", "unacked"),
                                  map(int, numbers)))
        return rows


def parsed(body):
    try:
        return json.loads(body)
    except ValueError:
        return None


def set_service(resource, service):
    for attribute in resource["attributes"]:
        if attribute["key"] == "service.name":
            attribute["value"] = {"stringValue": service}


def mark_metric_points(request, service, rid):
    """Sets the service and gives every data point the attribute soak = "<rid>/<point>";
    returns the keys of the rows the request makes, "<point>:<row name>:<le>", as the server
    expands points into rows (a histogram point: _count, _sum and one _bucket per bucket)."""
    keys, p = [], 0
    for resource_metrics in request["resourceMetrics"]:
        set_service(resource_metrics["resource"], service)
        for metric in resource_metrics["scopeMetrics"][0]["metrics"]:
            name = metric["name"]
            for shape in ("gauge", "sum", "histogram"):
                for point in metric.get(shape, {}).get("dataPoints", []):
                    point["attributes"].append({"key": "soak",
                                                "value": {"stringValue": f"{rid}/{p}"}})
                    if shape != "histogram":
                        keys.append(f"{p}:{name}:")
                    else:
                        keys += [f"{p}:{name}_count:", f"{p}:{name}_sum:"]
                        bounds = [otlp_data.shortest(b) for b in point["explicitBounds"]]
                        keys += [f"{p}:{name}_bucket:{le}" for le in bounds + ["+Inf"]]
                    p += 1
    return keys


def levels(samples):
    """The reference and end windows: the samples of the LEVEL_WINDOW seconds from
    REFERENCE_AFTER on, and those of the last LEVEL_WINDOW seconds."""
    per = LEVEL_WINDOW // SAMPLE_EVERY
    first = REFERENCE_AFTER // SAMPLE_EVERY
    return samples[first:first + per], samples[-per:]


def level_lines(ctx, what, field, unit, scale, reference, end, samples):
    ref = statistics.median(s[field] for s in reference)
    last = statistics.median(s[field] for s in end)
    ratio = last / ref if ref else float("nan")
    verdict = "PASS" if abs(ratio - 1) <= TOLERANCE else "FAIL"

    def window(w):
        values = [s[field] / scale for s in w]
        return (f"median of {w[0]['elapsed_s']:.0f}-{w[-1]['elapsed_s']:.0f} s "
                f"(min {min(values):.1f}, max {max(values):.1f})")

    ctx.add("soak", f"{what} reference ({unit})", round(ref / scale, 1),
            f"{window(reference)}; sample at {reference[0]['elapsed_s']:.0f} s "
            f"{reference[0][field] / scale:.1f}")
    ctx.add("soak", f"{what} end ({unit})", round(last / scale, 1),
            f"{window(end)}; last sample {end[-1][field] / scale:.1f}; peak of the run "
            f"{max(s[field] for s in samples) / scale:.1f}")
    ctx.add("soak", f"{what} ratio end/reference", round(ratio, 3),
            f"{verdict}: target within {TOLERANCE:.0%} of the reference")


def describe(counter):
    return ", ".join(f"{status}: {n:,}" for status, n in
                     sorted(counter.items(), key=lambda item: str(item[0])))


def stderr_kinds(lines):
    """The server's diagnostics, counted by their text with numbers and the time left out."""
    kinds = collections.Counter(
        re.sub(r"\d+", "#", re.sub(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ", "", line))[:100]
        for line in lines)
    return ", ".join(f"{n:,}x '{text}'" for text, n in kinds.most_common(6))


def soak(ctx):
    seconds = SECONDS
    least = REFERENCE_AFTER + 2 * LEVEL_WINDOW
    if seconds < least:
        raise SystemExit(f"soak: KELVRA_SOAK_SECONDS must be at least {least}")
    ctx.forget(QUERY_DATA)
    run = Soak(ctx)
    run.setup()
    stderr_file = os.path.join(ctx.out, "server-stderr.log")
    stderr_before = os.path.getsize(stderr_file)
    ctx.log(f"soak: {seconds} s of load, service marker soak-{run.run}-*", flush=True)

    kinds, samples = run.load(seconds)
    alive = ctx.server.poll() is None
    drained = None
    if alive:
        ctx.wait_idle()
        drained = run.sample()

    csv_file = os.path.join(ctx.out, "soak-samples.csv")
    with open(csv_file, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(samples[0]))
        writer.writeheader()
        writer.writerows(samples)

    total_rate = sum(k.rate for k in kinds)
    ctx.add("soak", "duration (s)", seconds,
            f"{len(kinds)} kinds of request, {total_rate:.0f} requests/s planned; "
            f"{len(samples)} samples in {csv_file}")
    missed = sum(run.missed.values())
    ctx.add("soak", "requests answered", run.requests,
            f"{run.requests / seconds:.1f}/s; {missed} slots skipped"
            + (f" ({describe(run.missed)})" if missed else ""))

    reference, end = levels(samples)
    if len(samples) >= len(reference) + len(end) + REFERENCE_AFTER // SAMPLE_EVERY:
        level_lines(ctx, "RSS", "rss_kb", "MB", 1024, reference, end, samples)
        level_lines(ctx, "RSS anonymous", "rss_anon_kb", "MB", 1024, reference, end, samples)
        level_lines(ctx, "open fds", "fds", "count", 1, reference, end, samples)
        level_lines(ctx, "fds but client connections", "own_fds", "count", 1, reference, end,
                    samples)
        for field, what in (("client_conns", "client connections"),
                            ("db_conns", "PostgreSQL connections")):
            ctx.add("soak", f"of the fds: {what}", statistics.median(s[field] for s in end),
                    f"end level; reference {statistics.median(s[field] for s in reference)}")
    if drained:
        ctx.add("soak", "after the load: RSS (MB)", round(drained["rss_kb"] / 1024, 1),
                f"{drained['fds']} fds ({drained['client_conns']} client connections, "
                f"{drained['db_conns']} PostgreSQL connections), {drained['threads']} threads, "
                f"once idle")

    for kind in kinds:
        lat = run.latencies[kind.name]
        ctx.add("soak", f"answers {kind.name}", sum(run.statuses[kind.name].values()),
                f"{kind.rate:g}/s; {describe(run.statuses[kind.name])}; p50 "
                f"{percentile(lat, 0.5) * 1000:.1f} ms, p99 {percentile(lat, 0.99) * 1000:.1f} ms")
    unexpected = sum(run.unexpected.values())
    ctx.add("soak", "unexpected answers", unexpected,
            describe(collections.Counter({f"{k} {s}": n for (k, s), n in run.unexpected.items()}))
            or "none (wrong-password 401s and the deliberate lock-outs' 429s are expected)")

    rows = run.check_rows()
    totals = collections.Counter()
    for kind, figures in rows.items():
        totals.update(figures)
        ctx.add("soak", f"rows {kind}: acknowledged", figures["acked"],
                f"stored {figures['stored']:,}, missing {figures['missing']:,}, "
                f"stored twice or more {figures['doubled']:,}, "
                f"stored unacknowledged {figures['unacked']:,}")
    exact = totals["acked"] == totals["stored"] and not totals["missing"] and not totals["doubled"]
    ctx.add("soak", "rows acknowledged", totals["acked"],
            f"stored {totals['stored']:,}, missing {totals['missing']:,}, doubled "
            f"{totals['doubled']:,}, unacknowledged {totals['unacked']:,}; "
            + ("PASS: each stored exactly once" if exact else "FAIL"))

    with open(stderr_file, "rb") as f:
        f.seek(stderr_before)
        new_lines = f.read().decode(errors="replace").splitlines()
    ctx.add("soak", "server stderr lines during the run", len(new_lines),
            stderr_kinds(new_lines) or "none")
    if not alive:
        ctx.add("soak", "server exit status", ctx.server.returncode,
                "THE SERVER EXITED during the load")


SCENARIOS = {"soak": soak}
# Too long for the run of every scenario: runs only when named.
NAMED_ONLY = {"soak"}
