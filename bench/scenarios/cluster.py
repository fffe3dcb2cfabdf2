"""Scenarios about several instances on one database and the limits of that database.

cluster: scripts/cluster with 1 and with 3 instances behind nginx, on the benchmark's
PostgreSQL. Ingestion (the request of ingest-metrics: 1000 samples, API key, 16 connections)
through nginx, with the CPU per row of the instances, of nginx and of PostgreSQL; the same
with 3 instances and 64 connections, beside the COPY baseline (the server's way of writing a
batch, without the server) at 16 and 64 connections: where those meet, PostgreSQL and not the
server is the limit. Then query-metrics through nginx with 1 and 3 instances. When the
server reads DATABASE_READ_URL: a streaming replica of the benchmark's PostgreSQL (scripts/pg
replica), a check that the instances read from it, and query-metrics with reads on the replica
against reads on the primary; otherwise that line says "not available".

chunked-layout: bench/chunked_layout.cpp over the query data set: the present one row per
sample against one row per series and bucket of whole hours holding lz4-compressed arrays.

Ports: nginx on KELVRA_BENCH_CLUSTER_PORT (a free block of five ports when unset), the
instances on the three after it, the replica on the next."""

import collections
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ingest  # noqa: E402  (the request body of ingest-metrics)
import query  # noqa: E402  (the data set and the series of query-metrics)

driver = sys.modules["__main__"]  # bench/driver.py: ROOT, BUILD, PG_DIR, free_port
INGEST_PATH = "/api/v1/ingest/metrics"
BATCH = 1000
PORTS = 5  # nginx, three instances, the replica


def process_cpu(pid):
    """User and system CPU seconds of a process, with those of the children it has reaped."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def family_cpu(pid):
    """CPU seconds of a process and of its children now running (PostgreSQL's backends,
    nginx's workers)."""
    total = process_cpu(pid)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
            if parent == pid:
                total += process_cpu(int(entry))
        except (OSError, IndexError, ValueError):
            pass  # ended meanwhile
    return total


def first_line(path):
    with open(path) as f:
        return int(f.readline())


def port_free(port):
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def port_block():
    configured = os.environ.get("KELVRA_BENCH_CLUSTER_PORT")
    if configured:
        return int(configured)
    for _ in range(100):
        start = driver.free_port()
        if start + PORTS <= 65536 and all(port_free(p) for p in range(start, start + PORTS)):
            return start
    raise RuntimeError("no block of free ports found")


class Cluster:
    """scripts/cluster N on the benchmark's database, with the benchmark's server binary."""

    def __init__(self, ctx, count, port, read_url=None):
        self.count = count
        self.url = f"http://127.0.0.1:{port}"
        self.dir = os.path.join(ctx.out, f"cluster-{count}")
        self.log_path = os.path.join(ctx.out, f"cluster-{count}.log")
        env = dict(os.environ, DATABASE_URL=ctx.pg_url, PORT=str(port),
                   KELVRA_CLUSTER_BASE_PORT=str(port + 1), KELVRA_CLUSTER_DIR=self.dir,
                   KELVRA_SERVER=os.path.join(driver.BUILD, "kelvra-server"),
                   JWT_SECRET="bench-cluster-" + uuid.uuid4().hex)
        env.pop("DATABASE_READ_URL", None)
        if read_url:
            env["DATABASE_READ_URL"] = read_url
        # The ports may lie in the range the kernel hands out to outgoing connections, so one
        # of them can be taken for a moment by a client socket: the start is then tried again.
        for _ in range(10):
            if self._start(env):
                break
            time.sleep(1)
        else:
            raise RuntimeError(f"scripts/cluster {count} did not start; see {self.log_path}")
        with open(os.path.join(self.dir, "instances.pid")) as f:
            self.instances = [int(line) for line in f if line.strip()]
        self.nginx = first_line(os.path.join(self.dir, "nginx.pid"))
        self.postgres = first_line(os.path.join(driver.PG_DIR, "postmaster.pid"))

    def _start(self, env):
        shutil.rmtree(self.dir, ignore_errors=True)
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(
            [os.path.join(driver.ROOT, "scripts", "cluster"), str(self.count)], env=env,
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.time() + 120
        while time.time() < deadline:
            with open(self.log_path) as f:
                text = f.read()
            if "scripts/cluster: listening on" in text:
                return True
            if self.proc.poll() is not None:
                self.log.close()
                if "already in use" in text:
                    return False
                raise RuntimeError(f"scripts/cluster {self.count} ended; see {self.log_path}")
            time.sleep(0.1)
        self.stop()
        raise RuntimeError(f"scripts/cluster {self.count} did not start; see {self.log_path}")

    def cpu(self):
        return {"server": sum(process_cpu(p) for p in self.instances),
                "nginx": family_cpu(self.nginx), "postgres": family_cpu(self.postgres),
                "wall": time.time()}

    def request(self, method, path, body=None, headers=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(
            self.url + path, data=data, method=method,
            headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def token(self, ctx):
        """An access token signed with this cluster's secret, for the benchmark's user."""
        ctx.token()
        status, body = self.request("POST", "/api/v1/auth/login",
                                    {"email": ctx.email, "password": "bench-password"})
        assert status == 200, (status, body)
        return body["token"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=120)
        self.log.close()


class Waits:
    """Samples, every 50 ms while the block runs, what PostgreSQL's client backends that are
    running a statement wait for ("CPU" when they wait for nothing)."""

    def __init__(self, ctx):
        self.url = superuser(ctx.pg_url)
        self.counts = collections.Counter()
        self._stop = threading.Event()

    def _run(self):
        import psycopg2  # Debian's python3-psycopg2, installed by scripts/setup
        conn = psycopg2.connect(self.url)
        conn.autocommit = True
        with conn.cursor() as c:
            while not self._stop.wait(0.05):
                c.execute("SELECT coalesce(wait_event_type || ':' || wait_event, 'CPU') "
                          "FROM pg_stat_activity WHERE backend_type = 'client backend' "
                          "AND state = 'active' AND pid <> pg_backend_pid()")
                self.counts.update(row[0] for row in c.fetchall())
        conn.close()

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        return False

    def summary(self, top=4):
        total = max(sum(self.counts.values()), 1)
        return ", ".join(f"{event} {n / total:.0%}" for event, n in self.counts.most_common(top))

    def first(self):
        return self.counts.most_common(1)[0][0] if self.counts else "none"


def wal_lsn(ctx):
    return ctx.psql("SELECT pg_current_wal_lsn()").strip()


def wal_bytes_since(ctx, lsn):
    return float(ctx.psql(f"SELECT pg_current_wal_lsn() - '{lsn}'::pg_lsn"))


def ingest_through(ctx, cluster, body_file, connections):
    """wrk POSTing the ingest-metrics body through nginx into the emptied metrics table."""
    ctx.psql("TRUNCATE metrics")
    lsn = wal_lsn(ctx)
    before = cluster.cpu()
    with Waits(ctx) as waits:
        served = ctx.wrk(cluster.url + INGEST_PATH, connections=connections,
                         script="post_body.lua", timeout=60,
                         headers={"Authorization": "Bearer " + ctx.api_key()},
                         env={"KELVRA_BENCH_BODY": body_file})
    after = cluster.cpu()
    wal = wal_bytes_since(ctx, lsn)
    time.sleep(0.5)  # requests wrk gave up on at its deadline may still be writing
    stored = int(ctx.psql("SELECT count(*) FROM metrics"))
    answered = served["requests"] - served["non2xx"]
    rows = answered * BATCH
    spent = {k: after[k] - before[k] for k in after}
    note = ingest.served_note(served, connections, stored, rows)
    return {"rate": served["rps"] * BATCH * answered / max(served["requests"], 1), "rows": rows,
            "spent": spent, "note": note, "waits": waits, "wal": wal}


def report_ingest(ctx, label, run):
    rows, spent = max(run["rows"], 1), run["spent"]

    def per_row(what):
        cores = spent[what] / spent["wall"]
        return round(spent[what] / rows * 1e6, 2), f"{cores:.2f} cores busy on average"

    ctx.add("cluster", f"{label}: rows/s", round(run["rate"], 1), run["note"])
    for what, name in (("server", "server CPU"), ("postgres", "PostgreSQL CPU"),
                       ("nginx", "nginx CPU")):
        value, note = per_row(what)
        ctx.add("cluster", f"{label}: {name} us/row", value, note)
    ctx.add("cluster", f"{label}: WAL bytes/row", round(run["wal"] / rows, 1),
            f"{run['wal'] / spent['wall'] / 1e6:.1f} MB/s of WAL")
    ctx.add("cluster", f"{label}: backends wait for", run["waits"].first(),
            "share of samples of active backends: " + run["waits"].summary())


def replica_lag_ms(primary_url, replica_url, rounds=20):
    """Worst time, over `rounds` commits on the primary, until the replica shows the row."""
    import psycopg2
    primary, replica = psycopg2.connect(primary_url), psycopg2.connect(replica_url)
    primary.autocommit = replica.autocommit = True
    worst = 0.0
    with primary.cursor() as p, replica.cursor() as r:
        p.execute("CREATE TABLE IF NOT EXISTS bench_replica_lag (id serial PRIMARY KEY)")
        deadline = time.time() + 10
        while time.time() < deadline:
            r.execute("SELECT to_regclass('bench_replica_lag') IS NOT NULL")
            if r.fetchone()[0]:
                break
            time.sleep(0.01)
        for _ in range(rounds):
            p.execute("INSERT INTO bench_replica_lag DEFAULT VALUES RETURNING id")
            row_id = p.fetchone()[0]
            started = time.time()
            while True:
                r.execute("SELECT 1 FROM bench_replica_lag WHERE id = %s", (row_id,))
                if r.fetchone() or time.time() - started > 5:
                    break
            worst = max(worst, (time.time() - started) * 1000)
        p.execute("DROP TABLE bench_replica_lag")
    primary.close()
    replica.close()
    return worst


def superuser(url):
    return url.replace("://kelvra@", "://postgres@", 1)


def reads_from_replica(ctx, cluster, replica_url):
    """With the replica's replay paused, a sample ingested through the cluster (written to the
    primary) must not be visible through the query endpoint."""
    import psycopg2
    marker = "replica-check-" + uuid.uuid4().hex[:8]
    conn = psycopg2.connect(superuser(replica_url))
    conn.autocommit = True
    key = {"Authorization": "Bearer " + ctx.api_key()}
    path = "/api/v1/metrics?" + urllib.parse.urlencode({"service": marker, "name": "probe"})
    token = {"Authorization": "Bearer " + cluster.token(ctx)}
    try:
        with conn.cursor() as c:
            c.execute("SELECT pg_wal_replay_pause()")
        now = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
        status, _ = cluster.request("POST", INGEST_PATH, {"metrics": [{
            "timestamp": now, "service": marker, "host": "h", "name": "probe", "value": 1,
            "metric_type": "gauge"}]}, key)
        assert status == 200, status
        _, answer = cluster.request("GET", path, headers=token)
        hidden = answer.get("count", 0) == 0
    finally:
        with conn.cursor() as c:
            c.execute("SELECT pg_wal_replay_resume()")
        conn.close()
    deadline = time.time() + 5
    while time.time() < deadline:
        _, answer = cluster.request("GET", path, headers=token)
        if answer.get("count", 0) == 1:
            return hidden, True
        time.sleep(0.05)
    return hidden, False


def query_through(ctx, cluster):
    token = {"Authorization": "Bearer " + cluster.token(ctx)}
    path = "/api/v1/metrics?" + urllib.parse.urlencode(query.SERIES)
    status, answer = cluster.request("GET", path, headers=token)
    assert status == 200 and answer.get("count", 0) > 0, (status, answer)
    return ctx.wrk(cluster.url + path, threads=4, connections=query.CONNECTIONS, headers=token,
                   timeout=30)


def query_note(run):
    note = f"p50 {run['p50_ms']:.2f} ms, p99 {run['p99_ms']:.2f} ms; {run['rps']:,.0f} requests/s"
    return note + (f"; {run['non2xx']} non-2xx answers" if run["non2xx"] else "")


def replica_comparison(ctx, port):
    binary = os.path.join(driver.BUILD, "kelvra-server")
    with open(binary, "rb") as f:
        supported = b"DATABASE_READ_URL" in f.read()
    if not supported:
        ctx.add("cluster", "query p50 replica/primary", "not available",
                "the server does not read DATABASE_READ_URL")
        return
    replica_dir = driver.PG_DIR + "-replica"
    pg = os.path.join(driver.ROOT, "scripts", "pg")
    subprocess.run([pg, "stop", replica_dir], check=False, capture_output=True)
    shutil.rmtree(replica_dir, ignore_errors=True)
    replica_url = subprocess.run([pg, "replica", driver.PG_DIR, replica_dir, str(port + 4)],
                                 check=True, capture_output=True, text=True).stdout.strip()
    try:
        lag = replica_lag_ms(ctx.pg_url, replica_url)
        ctx.add("cluster", "replica: worst lag of 20 commits (ms)", round(lag, 2),
                "a row committed on the primary, until the replica shows it (target < 1000)")
        on_primary = Cluster(ctx, 3, port)
        try:
            primary_run = query_through(ctx, on_primary)
        finally:
            on_primary.stop()
        on_replica = Cluster(ctx, 3, port, read_url=replica_url)
        try:
            hidden, shown = reads_from_replica(ctx, on_replica, replica_url)
            replica_run = query_through(ctx, on_replica)
        finally:
            on_replica.stop()
    finally:
        subprocess.run([pg, "stop", replica_dir], check=False)
        shutil.rmtree(replica_dir, ignore_errors=True)
    ctx.add("cluster", "replica: reads served by the replica", "yes" if hidden and shown else "NO",
            "a sample written while the replica's replay was paused: "
            f"{'hidden' if hidden else 'VISIBLE'} until it resumed, "
            f"{'then shown' if shown else 'NOT SHOWN within 5 s after'}")
    ctx.add("cluster", "3 instances, reads on primary: query p50 (ms)", primary_run["p50_ms"],
            query_note(primary_run))
    ctx.add("cluster", "3 instances, reads on replica: query p50 (ms)", replica_run["p50_ms"],
            query_note(replica_run))
    ctx.add("cluster", "query p50 replica/primary",
            round(replica_run["p50_ms"] / primary_run["p50_ms"], 3),
            "target <= 1.2" if hidden and shown else
            "MEANINGLESS: the reads did not go to the replica")


def cluster(ctx):
    port = port_block()
    body_file = ingest.write(ctx, "cluster-ingest-body.json",
                             json.dumps(ingest.metrics_body(BATCH)).encode())
    ctx.forget(query.QUERY_DATA)

    runs = {}
    for count, connections in ((1, 16), (3, 16), (3, 64)):
        c = Cluster(ctx, count, port)
        try:
            runs[(count, connections)] = ingest_through(ctx, c, body_file, connections)
        finally:
            c.stop()
    baselines, baseline_waits = {}, {}
    for conns in (16, 64):
        with Waits(ctx) as baseline_waits[conns]:
            baselines[conns] = ingest.baseline(ctx, "metrics", "copy", "--batch", BATCH,
                                               "--connections", conns)

    indexes = ctx.psql("SELECT string_agg(indexname, ', ' ORDER BY indexname) FROM pg_indexes "
                       "WHERE tablename = 'metrics'").strip()
    ctx.add("cluster", "metrics indexes while ingesting", len(indexes.split(", ")), indexes)
    one, three = runs[(1, 16)], runs[(3, 16)]
    report_ingest(ctx, "1 instance", one)
    report_ingest(ctx, "3 instances", three)
    ctx.add("cluster", "ratio rows/s 3/1 instances", round(three["rate"] / one["rate"], 3),
            "target >= 0.9 when the database is the limit")
    report_ingest(ctx, "3 instances, 64 conns", runs[(3, 64)])
    for conns, rate in baselines.items():
        ctx.add("cluster", f"PostgreSQL alone, {conns} conns: rows/s", rate,
                f"ingest_baseline: one COPY per batch of {BATCH}, as the server writes, no server")
        ctx.add("cluster", f"PostgreSQL alone, {conns} conns: backends wait for",
                baseline_waits[conns].first(), baseline_waits[conns].summary())
    best = max(r["rate"] for r in runs.values())
    ctx.add("cluster", "best through nginx / PostgreSQL alone",
            round(best / max(baselines.values()), 3),
            "near 1: PostgreSQL, not the server, is the limit")

    query.seed(ctx)
    for count in (1, 3):
        c = Cluster(ctx, count, port)
        try:
            run = query_through(ctx, c)
        finally:
            c.stop()
        label = "1 instance" if count == 1 else "3 instances"
        ctx.add("cluster", f"{label}: query-metrics p50 (ms)", run["p50_ms"], query_note(run))
        ctx.add("cluster", f"{label}: query-metrics p99 (ms)", run["p99_ms"], "")

    replica_comparison(ctx, port)


def chunked_layout(ctx):
    query.seed(ctx)
    # as the superuser, so that each write starts after a checkpoint
    r = ctx.baseline("chunked_layout", ["--url", superuser(ctx.pg_url)])
    scenario = "chunked-layout"
    ctx.add(scenario, "samples (the query data set)", r["samples"],
            f"{r['series']} series; buckets of {r['bucket_seconds']} s, "
            f"{r['samples_per_chunk']:.0f} samples a chunk; chunks made in PostgreSQL unlike "
            f"those written whole: {r['chunks_unlike']}"
            + ("" if r["checkpoints"] else "; NO CHECKPOINT before each write"))
    layouts = (("rows", "rows (today)"), ("chunks", "chunks written whole"),
               ("staged", "chunks via staging"))
    for key, label in layouts:
        f = r[key]
        ctx.add(scenario, f"{label}: samples/s", f["samples_per_s"],
                "COPY, 16 connections" + ("; compaction not counted" if key == "staged" else ""))
        ctx.add(scenario, f"{label}: PostgreSQL CPU us/sample", f["pg_cpu_us_per_sample"],
                "all PostgreSQL processes" + (", compaction included" if key == "staged" else ""))
        ctx.add(scenario, f"{label}: WAL bytes/sample", f["wal_bytes_per_sample"], "")
        ctx.add(scenario, f"{label}: bytes on disk/sample", f["bytes_per_sample"],
                "heap, TOAST and indexes" + (", series table included" if key != "rows" else ""))
    for key, label in layouts[:2]:
        f = r[key]
        ctx.add(scenario, f"{label}: one series, a day (ms)", f["query_day_ms"],
                f"{f['query_day_rows']} samples, p50 of 30")
        ctx.add(scenario, f"{label}: one series, last hour (ms)", f["query_hour_ms"],
                f"{f['query_hour_rows']} samples, p50 of 30")
        ctx.add(scenario, f"{label}: delete first quarter (ms)", f["delete_quarter_ms"],
                "retention by DELETE, no partitions")
    rows, chunks = r["rows"], r["chunks"]
    ctx.add(scenario, "ratio bytes/sample rows/chunks",
            round(rows["bytes_per_sample"] / chunks["bytes_per_sample"], 1), "")
    ctx.add(scenario, "ratio CPU/sample rows/staged",
            round(rows["pg_cpu_us_per_sample"] / max(r["staged"]["pg_cpu_us_per_sample"], 1e-9), 1),
            "")


SCENARIOS = {"cluster": cluster, "chunked-layout": chunked_layout}
