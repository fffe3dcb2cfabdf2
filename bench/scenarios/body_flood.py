"""Scenario body-flood: many large request bodies at once, sent by bench/flood_client.py.

authenticated: 1000 connections at once, each POSTing a 50 MB body (one metric sample padded
with blanks: valid JSON) to /api/v1/ingest/metrics with an API key. Every request must be
answered, 200 or 503 (no room in the body budget before its read deadline), the server must
stay up, and its peak resident memory stay under the budget (MAX_BODY_MEMORY as set for the
bench, else 1 GiB) plus 200 MB.

unauthenticated: 100 connections without a credential, each sending 40 MB of a 50 MB body.
Every request must be answered 401 without its body being read: quickly, and with the
resident memory staying small.

Peak RSS is the kernel's high-water mark (VmHWM), reset before each flood."""

import collections
import datetime
import json
import os
import time
import urllib.request

import flood_client

BODY_BYTES = 50_000_000
UNAUTHENTICATED_SENT = 40_000_000
DEFAULT_BUDGET = 1 << 30
PATH = "/api/v1/ingest/metrics"
PROCESSES = 8
SECONDS = 300


def flood_body():
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    sample = json.dumps({"metrics": [{"timestamp": now, "service": "flood", "host": "flood-host",
                                      "name": "flood.bytes", "value": 1.0,
                                      "metric_type": "gauge"}]}).encode()
    return sample + b" " * (BODY_BYTES - len(sample))


def request_head(length, credential=None):
    lines = [f"POST {PATH} HTTP/1.1", "Host: bench", "Content-Type: application/json",
             f"Content-Length: {length}"]
    if credential:
        lines.append(f"Authorization: Bearer {credential}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def reset_peak_rss(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return round(int(line.split()[1]) / 1024, 1)
    return 0.0


def flood(ctx, count, credential, send_bytes):
    ctx.wait_idle()
    pid = ctx.server.pid
    before = round(ctx.rss_kb() / 1024, 1)
    reset_peak_rss(pid)
    started = time.monotonic()
    answers = flood_client.post_all_split(ctx.port, request_head(BODY_BYTES, credential),
                                          flood_body(), count, SECONDS, send_bytes, PROCESSES)
    took = time.monotonic() - started
    statuses = collections.Counter(status for status, _ in answers)
    slowest = max((seconds for status, seconds in answers if status), default=float("nan"))
    return before, peak_rss_mb(pid), statuses, took, slowest


def describe(statuses):
    return ", ".join(f"{status or 'none'}: {n}" for status, n in sorted(statuses.items()))


def body_flood(ctx):
    budget_mb = int(os.environ.get("MAX_BODY_MEMORY") or DEFAULT_BUDGET) / (1 << 20)

    before, peak, statuses, took, slowest = flood(ctx, 1000, ctx.api_key(), None)
    answered = statuses[200] + statuses[503]
    ctx.add("body-flood", "auth: answered 200 or 503", answered,
            f"of 1000 ({describe(statuses)}); target 1000")
    ctx.add("body-flood", "auth: answered 200", statuses[200], f"{took:.1f} s for the flood")
    ctx.add("body-flood", "auth: peak RSS (MB)", peak,
            f"{before} MB before; target < {budget_mb:.0f} + 200 (budget + 200 MB)")
    up = urllib.request.urlopen(ctx.url + "/health", timeout=10).status
    ctx.add("body-flood", "auth: server up afterwards", up == 200, f"GET /health {up}")

    before, peak, statuses, took, slowest = flood(ctx, 100, None, UNAUTHENTICATED_SENT)
    ctx.add("body-flood", "no auth: answered 401", statuses[401],
            f"of 100 ({describe(statuses)}); target 100")
    ctx.add("body-flood", "no auth: slowest answer (s)", round(slowest, 3),
            f"{took:.1f} s for the flood")
    ctx.add("body-flood", "no auth: peak RSS (MB)", peak, f"{before} MB before")


SCENARIOS = {"body-flood": body_flood}
