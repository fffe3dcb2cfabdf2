"""Scenario ui: the web UI in the headless Chromium of the browser tests (tests/ui/timings.js,
playwright-core from tests/ui/node_modules), against data seeded through the API:

- a trace of 1000 spans (a tree four wide, six deep, five services) opened at /ui/traces/ID,
- the log page with 1000 lines of one service,
- a chart of 10,000 points (one sample a second, step=1s over 10,000 s).

Each page is opened RUNS times in a fresh browser context (nothing cached: a first visit) and
once more in the same context (the hashed files then come from the cache). The figure is the
time from the start of the navigation to the page's own mark that its content is drawn,
median over the runs; the note also gives the part after the page's API answer arrived.
Last, the size of all the page's files as the server sends them to a browser (gzip where it
pays), and what a first visit of the dashboard page transfers."""

import datetime
import gzip
import json
import os
import re
import shutil
import subprocess
import urllib.request
import uuid

UI_TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "tests", "ui")
RUNS = 5
SPANS = 1000
LOG_LINES = 1000
POINTS = 10_000
SERVICES = ["gateway", "orders", "payments", "inventory", "search"]
UTC = datetime.timezone.utc


def iso(t):
    return t.astimezone(UTC).isoformat().replace("+00:00", "Z")


def post(ctx, path, body):
    status, answer = ctx.request("POST", path, body, {"Authorization": "Bearer " + ctx.token()})
    assert status == 200, (path, status, answer[:300])


def seed(ctx, tag):
    now = datetime.datetime.now(UTC).replace(microsecond=0)
    trace_id = uuid.uuid4().hex
    start = now - datetime.timedelta(minutes=5)
    spans = []
    for i in range(SPANS):
        begin = start + datetime.timedelta(microseconds=500 * i)
        length = datetime.timedelta(milliseconds=2000 - 1.9 * i)
        span = {"trace_id": trace_id, "span_id": f"{i + 1:016x}", "service": SERVICES[i % 5],
                "operation": f"operation {i % 37}", "start_time": iso(begin),
                "end_time": iso(begin + length), "duration_ns": int(length.total_seconds() * 1e9),
                "status_code": "ERROR" if i % 97 == 5 else "OK", "kind": "INTERNAL",
                "attributes": {"bench.index": i}}
        if i:
            span["parent_span_id"] = f"{(i - 1) // 4 + 1:016x}"
        spans.append(span)
    post(ctx, "/api/v1/ingest/traces", {"spans": spans})

    logs = [{"timestamp": iso(now - datetime.timedelta(seconds=LOG_LINES - i)),
             "service": f"ui-logs-{tag}", "host": "bench-host", "level": "info",
             "message": f"request {i} handled in {i % 50} ms for customer {i * 7919 % 10007}",
             "source": "app"} for i in range(LOG_LINES)]
    post(ctx, "/api/v1/ingest/logs", {"logs": logs})

    first = now - datetime.timedelta(seconds=POINTS + 60)
    samples = [{"timestamp": iso(first + datetime.timedelta(seconds=i)),
                "service": f"ui-chart-{tag}", "host": "bench-host", "name": "bench.wave",
                "value": 50 + 40 * ((i % 600) / 300 - 1) ** 2, "metric_type": "gauge"}
               for i in range(POINTS)]
    for at in range(0, POINTS, 2000):
        post(ctx, "/api/v1/ingest/metrics", {"metrics": samples[at:at + 2000]})
    chart = (f"/ui/metrics?service=ui-chart-{tag}&name=bench.wave&from={iso(first)}"
             f"&to={iso(first + datetime.timedelta(seconds=POINTS))}&step=1s")
    return [
        {"name": "trace", "path": f"/ui/traces/{trace_id}", "api": f"/api/v1/traces/{trace_id}",
         "ready": f"ol.spans[data-drawn] > li:nth-child({SPANS})", "mark": "kelvra:trace-drawn"},
        {"name": "logs", "path": f"/ui/logs?service=ui-logs-{tag}&limit={LOG_LINES}",
         "api": "/api/v1/logs", "ready": f'ol.log-lines[data-count="{LOG_LINES}"]',
         "mark": "kelvra:logs-drawn"},
        {"name": "chart", "path": chart.replace(" ", "%20"), "api": "/api/v1/metrics?",
         "ready": f'.chart[data-points="{POINTS}"]', "mark": "kelvra:chart-drawn"},
    ]


def sent_bytes(ctx, path):
    """The answer's body as sent to a browser that accepts gzip, and its plain text."""
    req = urllib.request.Request(ctx.url + path, headers={"Accept-Encoding": "gzip"})
    with urllib.request.urlopen(req, timeout=30) as r:
        body = r.read()
        packed = r.headers.get("Content-Encoding") == "gzip"
    return len(body), (gzip.decompress(body) if packed else body).decode()


def all_files(ctx):
    """The page and every file it loads, directly, through another file or by import():
    their count, their size as sent and their plain size."""
    todo, seen, sent, plain = ["/ui/"], set(), 0, 0
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.add(path)
        size, text = sent_bytes(ctx, path)
        sent += size
        plain += len(text.encode())
        todo.extend(re.findall(r"""["'](/ui/assets/[^"']+)["']""", text))
    return len(seen), sent, plain


def ui(ctx):
    node = shutil.which("node")
    if not node or not os.path.isdir(os.path.join(UI_TESTS, "node_modules", "playwright-core")):
        raise SystemExit("bench ui: needs node and playwright-core in tests/ui/node_modules "
                         "(scripts/test installs it; or run `npm ci` in tests/ui)")
    pages = seed(ctx, uuid.uuid4().hex[:8])
    ctx.wait_idle()
    args = {"url": ctx.url, "token": ctx.token(), "runs": RUNS, "pages": pages}
    proc = subprocess.run([node, os.path.join(UI_TESTS, "timings.js"), json.dumps(args)],
                          cwd=UI_TESTS, capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        raise RuntimeError(f"bench ui: the browser run failed:\n{proc.stderr}{proc.stdout}")
    figures = json.loads(proc.stdout.strip().splitlines()[-1])

    load = f"load {os.getloadavg()[0]:.0f} on {os.cpu_count()} cores"
    for name, measure, target in (("trace", f"trace of {SPANS} spans drawn ms", 500),
                                  ("logs", f"log page of {LOG_LINES} rows drawn ms", 300),
                                  ("chart", f"chart of {POINTS:,} points drawn ms", 200)):
        f = figures[name]
        ctx.add("ui", measure, round(f["cold"], 1),
                f"target <= {target}; first visit, median of {RUNS} (max {f['coldMax']:.0f}); "
                f"{f['coldAfterData']:.0f} ms of it after the API answer; files cached: "
                f"{f['warm']:.0f} ms ({f['warmAfterData']:.0f} after the answer); {load}")
    count, sent, plain = all_files(ctx)
    a = figures["assets"]
    ctx.add("ui", "page's files, compressed KB", round(sent / 1024, 1),
            f"target < 150; all {count} files as sent ({plain / 1024:.1f} KB uncompressed); "
            f"a first visit of the dashboard page transfers {a['files']} of them, "
            f"{a['encoded'] / 1024:.1f} KB ({a['transferred'] / 1024:.1f} KB with the headers)")


SCENARIOS = {"ui": ui}
