"""The web UI in a real browser (the system's Chromium through playwright-core) against the
real server, with data seeded through the API: sign-in, the dashboard page, a trace from the search
to its waterfall, the log search and its follow mode, a metric chart, API keys, alerts,
agents, and every page at a phone's width. Each scenario fails on any error the browser
reports (console errors, uncaught exceptions, refused requests), under a Content-Security-Policy
without 'unsafe-inline', and leaves screenshots in the output folder.

Every test keeps the counts the dashboard page shows (agents, firing alerts, services), so that the
tests do not depend on their order."""

import datetime
import uuid

import pytest

UTC = datetime.timezone.utc
TRACE_ID = "4bf92f3577b34da6a3ce929d0e0e4736"
FOLLOW_LINES = 80
CPU = [20 + 1.5 * i for i in range(30)]


def iso(t):
    return t.astimezone(UTC).isoformat().replace("+00:00", "Z")


def span(span_id, parent, service, operation, start_ms, duration_ms, base, **fields):
    start = base + datetime.timedelta(milliseconds=start_ms)
    record = {"trace_id": TRACE_ID, "span_id": span_id, "service": service,
              "operation": operation, "start_time": iso(start),
              "end_time": iso(start + datetime.timedelta(milliseconds=duration_ms)),
              "duration_ns": int(duration_ms * 1e6), "status_code": "OK", "kind": "INTERNAL"}
    if parent:
        record["parent_span_id"] = parent
    record.update(fields)
    return record


# Drawn parent first, siblings by start: the sibling "render receipt" starts before
# "POST /payments" but its child starts after both, and a span whose parent is not in the
# trace is drawn as a root of its own.
EXPECTED_WATERFALL = [("a000000000000001", 0), ("a000000000000002", 1), ("a000000000000003", 2),
                      ("a000000000000006", 1), ("a000000000000007", 2), ("a000000000000004", 1),
                      ("a000000000000005", 2), ("a000000000000008", 0)]


def trace_spans(base):
    events = [{"name": "retry", "time": iso(base + datetime.timedelta(milliseconds=50)),
               "attributes": {"attempt": 2}}]
    spans = [
        span("a000000000000004", "a000000000000001", "payments", "POST /payments", 40, 60, base,
             status_code="ERROR", status_message="card declined", kind="CLIENT",
             attributes={"http.status_code": 402, "payment.provider": "acme",
                         "span.events": events}),
        span("a000000000000007", "a000000000000006", "frontend", "load template", 90, 25, base),
        span("a000000000000001", None, "frontend", "GET /checkout", 0, 120, base, kind="SERVER",
             attributes={"http.method": "GET"}),
        span("a000000000000003", "a000000000000002", "checkout", "SELECT cart", 8, 10, base),
        span("a000000000000005", "a000000000000004", "payments", "charge card", 45, 50, base),
        span("a000000000000002", "a000000000000001", "checkout", "POST /cart/validate", 5, 30,
             base),
        span("a000000000000008", "ffffffffffffffff", "checkout", "late callback", 60, 10, base),
        span("a000000000000006", "a000000000000001", "frontend", "render receipt", 20, 80, base),
    ]
    return spans


@pytest.fixture(scope="module")
def seeded(server, admin):
    """What the pages are expected to show."""
    headers = admin["headers"]
    now = datetime.datetime.now(UTC)

    def post(path, body):
        r = server.post(path, json=body, headers=headers)
        assert r.status_code in (200, 201), (path, r.status_code, r.text)
        return r.json()

    post("/api/v1/ingest/metrics", {"metrics": [
        {"timestamp": iso(now - datetime.timedelta(minutes=30 - i)), "service": "checkout",
         "host": "web-01", "name": "cpu.usage_percent", "value": v, "metric_type": "gauge"}
        for i, v in enumerate(CPU)] + [
        {"timestamp": iso(now - datetime.timedelta(minutes=i)), "service": "inventory",
         "host": "db-01", "name": "queue.depth", "value": i, "metric_type": "gauge"}
        for i in range(5)]})
    post("/api/v1/ingest/traces", {"spans": trace_spans(now - datetime.timedelta(minutes=10))})
    post("/api/v1/ingest/traces", {"spans": [
        {"trace_id": "5" * 32, "span_id": "b000000000000001", "service": "frontend",
         "operation": "GET /health", "start_time": iso(now - datetime.timedelta(minutes=5)),
         "end_time": iso(now - datetime.timedelta(minutes=5, milliseconds=-3)),
         "duration_ns": 3_000_000, "status_code": "OK", "kind": "SERVER"}]})

    def line(seconds_ago, service, message, level="info"):
        return {"timestamp": iso(now - datetime.timedelta(seconds=seconds_ago)),
                "service": service, "host": "web-01", "level": level, "message": message,
                "source": "app"}

    post("/api/v1/ingest/logs", {"logs": [
        line(300, "checkout", "payment declined for order 4711", "error"),
        line(200, "checkout", "order 4711 accepted"),
        line(100, "checkout", "Declined twice: card 99", "warn"),
        line(50, "payments", "declined by the bank"),
    ] + [line(FOLLOW_LINES + 1 - i, "ui-chatty", f"chatty line {i:03}")
         for i in range(FOLLOW_LINES)]})

    for host, ip in (("web-01", "10.0.0.1"), ("db-01", "10.0.0.2")):
        post("/api/v1/agents/register", {"hostname": host, "ip": ip, "version": "1.4.2"})
    for name, severity in (("High CPU", "critical"), ("Disk almost full", "warning"),
                           ("Old alert", "info")):
        created = post("/api/v1/alerts", {"name": name, "severity": severity,
                                           "service": "checkout", "host": "web-01",
                                           "message": f"{name} on web-01"})
        if name == "Old alert":
            r = server.request("PUT", f"/api/v1/alerts/{created['alert']['id']}/resolve",
                               headers=headers)
            assert r.status_code == 200, r.text
    return {"services": ["checkout", "frontend", "inventory", "payments"]}


def test_sign_in_through_the_form(browser, admin):
    seen = browser("signIn", email=admin["email"], password=admin["password"])
    assert seen["token"], "no token in session storage after signing in"
    assert seen["afterLogin"] == "/ui/"
    assert seen["afterSignOut"] == "/ui/login" and seen["tokenAfterSignOut"] is None


def test_a_bad_password_shows_an_error_and_stores_no_token(browser, admin):
    seen = browser("badPassword", email=admin["email"], password="not-the-password")
    assert seen["alert"] == "Wrong e-mail address or password."
    assert seen["token"] is None
    assert seen["signInShown"]


def test_a_refused_token_returns_to_the_sign_in_form(browser):
    seen = browser("refusedToken", session="not-a-token")
    assert "session has ended" in seen["message"]
    assert seen["token"] is None
    assert seen["path"] == "/ui/agents"  # signing in again goes on where the reader was


def test_overview_shows_the_seeded_counts_and_services(browser, admin, seeded):
    seen = browser("overview", session=admin["token"])
    assert (seen["agents"], seen["agentsDetail"], seen["firing"], seen["services"]) == \
        ("2", "2 active", "2", "2")
    assert [row["name"] for row in seen["serviceRows"]] == seeded["services"]
    assert seen["serviceRows"][0]["links"] == ["/ui/traces?service=checkout",
                                               "/ui/logs?service=checkout",
                                               "/ui/metrics?service=checkout"]


def test_a_trace_opened_from_the_search_shows_its_spans_in_parent_order(browser, admin, seeded):
    seen = browser("trace", session=admin["token"], service="frontend",
                   rootOperation="GET /checkout", openSpan="a000000000000004")
    assert seen["path"] == f"/ui/traces/{TRACE_ID}"
    start, root, services, span_count, duration = seen["searchRow"]
    assert root.startswith("GET /checkout") and "1 error" in root
    assert span_count == "8" and duration.startswith("120 ms")
    assert [(r["id"], r["depth"]) for r in seen["rows"]] == EXPECTED_WATERFALL
    assert [r["id"] for r in seen["rows"] if r["error"]] == ["a000000000000004"]
    detail = seen["detail"]
    assert detail["title"] == "POST /payments"
    assert detail["facts"]["Status"].startswith("ERROR") and "card declined" in detail["facts"]["Status"]
    assert detail["facts"]["Kind"] == "CLIENT"
    assert detail["facts"]["Parent"] == "a000000000000001"
    assert ["http.status_code", "402"] in detail["attributes"]
    assert ["payment.provider", "acme"] in detail["attributes"]
    assert detail["events"] == ["retry"]
    assert f"trace_id={TRACE_ID}" in seen["logsLink"]


def test_log_search_marks_the_text_and_follow_adds_new_lines_in_place(browser, admin, seeded):
    fresh = [f"fresh line {uuid.uuid4().hex[:6]} {i}" for i in range(3)]
    seen = browser("logs", session=admin["token"], token=admin["token"], service="checkout",
                   q="declined", followService="ui-chatty", followCount=FOLLOW_LINES,
                   newMessages=fresh)
    assert seen["search"]["messages"] == ["Declined twice: card 99",
                                          "payment declined for order 4711"]
    assert seen["search"]["marks"] == ["Declined", "declined"]
    assert seen["status"] == 200
    assert sorted(seen["top"]) == sorted(fresh)
    before, after = seen["before"], seen["after"]
    assert after["text"] == before["text"]
    assert abs(after["offset"] - before["offset"]) <= 1, (before, after)
    assert after["scrollTop"] > before["scrollTop"]


def test_the_metric_chart_draws_the_seeded_points(browser, admin, seeded):
    seen = browser("metrics", session=admin["token"], service="checkout",
                   name="cpu.usage_percent")
    assert seen["points"] == len(CPU)
    assert seen["painted"] > 1000, "the chart's canvas stayed empty"
    assert seen["axes"] == 2
    name, _, value = seen["readout"].rpartition(" = ")
    assert name.endswith("cpu.usage_percent") and float(value) in CPU


def test_an_api_key_made_in_the_page_works_until_it_is_deleted_there(browser, admin):
    name = "ui-key-" + uuid.uuid4().hex[:6]
    seen = browser("apiKey", session=admin["token"], name=name)
    assert seen["key"].startswith("kelvra_") and len(seen["key"]) == 71
    assert seen["clipboard"] == seen["key"]
    assert seen["withKey"] == 200
    assert seen["afterDelete"] == 401


def test_an_alert_resolved_in_the_page(browser, server, admin, seeded):
    name = "UI resolve " + uuid.uuid4().hex[:6]
    r = server.post("/api/v1/alerts", json={"name": name, "severity": "warning",
                                            "service": "checkout", "host": "web-01",
                                            "message": "resolve me"},
                    headers=admin["headers"])
    assert r.status_code == 200, r.text
    seen = browser("alerts", session=admin["token"], name=name)
    assert "resolved" in seen["resolvedRow"]
    alerts = server.get("/api/v1/alerts", headers=admin["headers"]).json()["alerts"]
    assert [a["status"] for a in alerts if a["name"] == name] == ["resolved"]


def test_agents_show_their_status(browser, admin, seeded):
    rows = browser("agents", session=admin["token"])["rows"]
    assert sorted(r[0] for r in rows) == ["db-01", "web-01"]
    assert {r[1] for r in rows} == {"active"}


def test_every_page_fits_a_phone_screen(browser, admin, seeded):
    pages = [
        ["overview", "/ui/", "#count-agents"],
        ["traces", "/ui/traces?from=3h", "main h1"],
        ["trace", f"/ui/traces/{TRACE_ID}", "ol.spans[data-drawn]"],
        ["logs", "/ui/logs?service=checkout", "ol.log-lines"],
        ["metrics", "/ui/metrics?service=checkout&name=cpu.usage_percent&from=2h",
         ".chart[data-drawn]"],
        ["agents", "/ui/agents", "table.agents"],
        ["alerts", "/ui/alerts", "table.alerts"],
        ["keys", "/ui/keys", "form"],
    ]
    seen = browser("phone", session=admin["token"], pages=pages)
    too_wide = {name: w for name, w in seen["widths"].items() if w > seen["viewport"]}
    assert not too_wide, f"wider than the {seen['viewport']} px screen: {too_wide}"
