"""The agent registry, the alert list and the liveness sweep seen from outside."""

import json
import re
import time
import uuid
from datetime import datetime, timedelta, timezone

import psycopg2
import pytest

from conftest import JWT_SECRET, create_database, drop_database, sql

UUID4 = r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
AGENT_KEYS = ["id", "hostname", "ip", "version", "status", "last_seen", "created_at"]


@pytest.fixture(autouse=True)
def empty_tables(db):
    sql(db, "TRUNCATE agents, alerts")


@pytest.fixture
def call(server, admin):
    def do(method, path, **kwargs):
        kwargs.setdefault("headers", admin["headers"])
        return server.request(method, path, **kwargs)
    return do


def ordered_keys(text):
    """Keys of the first member's object, in the order written."""
    return [k for k, _ in json.loads(text, object_pairs_hook=lambda pairs: pairs)[0][1]]


def stored_agent(db, hostname):
    rows = sql(db, "SELECT id::text, ip, version, status, last_seen, created_at FROM agents "
                   "WHERE hostname = %s", (hostname,))
    assert len(rows) == 1
    return dict(zip(["id", "ip", "version", "status", "last_seen", "created_at"], rows[0]))


# --- agents


def test_register_then_reregister_keeps_id_and_created_at(db, call, api_key):
    r = call("POST", "/api/v1/agents/register", headers=api_key["headers"],
             json={"hostname": "web-1", "ip": "10.0.0.1", "version": "1.0",
                   "status": "inactive", "id": "mine", "last_seen": "2001-01-01T00:00:00Z"})
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["agent", "status"] and body["status"] == "registered"
    agent = body["agent"]
    assert ordered_keys(r.text) == AGENT_KEYS
    assert re.fullmatch(UUID4, agent["id"])
    assert agent["status"] == "active" and agent["ip"] == "10.0.0.1"
    seen = datetime.fromisoformat(agent["last_seen"])
    assert abs(seen - datetime.now(timezone.utc)) < timedelta(seconds=30)
    assert datetime.fromisoformat(agent["created_at"]) >= seen
    first = stored_agent(db, "web-1")
    assert first["id"] == agent["id"] and first["status"] == "active"
    # Stored at microsecond precision, rounded.
    assert abs(first["last_seen"] - seen) <= timedelta(microseconds=1)

    sql(db, "UPDATE agents SET status = 'inactive' WHERE hostname = 'web-1'")
    r = call("POST", "/api/v1/agents/register", json={"hostname": "web-1", "version": "2.0"})
    assert r.status_code == 200, r.text
    again = r.json()["agent"]
    assert again["id"] != first["id"] and again["ip"] == ""
    second = stored_agent(db, "web-1")
    assert second["id"] == first["id"] and second["created_at"] == first["created_at"]
    assert second["ip"] == "" and second["version"] == "2.0" and second["status"] == "active"
    assert second["last_seen"] >= first["last_seen"]
    assert sql(db, "SELECT COUNT(*) FROM agents")[0][0] == 1


def test_register_refusals(db, call, admin):
    json_headers = {**admin["headers"], "Content-Type": "application/json"}
    for body in ('{"hostname": "h", "last_seen": "not a time"}', '{"hostname": 5}',
                 '{"hostname": "h"'):
        r = call("POST", "/api/v1/agents/register", data=body, headers=json_headers)
        assert r.status_code == 400, body
        assert list(r.json()) == ["error"] and r.json()["error"]
    r = call("POST", "/api/v1/agents/register", json={"hostname": "h", "ip": "1" * 46})
    assert r.status_code == 500 and list(r.json()) == ["error"]
    assert sql(db, "SELECT COUNT(*) FROM agents")[0][0] == 0


def test_agent_list(db, call):
    assert call("GET", "/api/v1/agents").json() == {"agents": None}
    for host in ("a", "b", "c"):
        assert call("POST", "/api/v1/agents/register", json={"hostname": host}).status_code == 200
    sql(db, "UPDATE agents SET last_seen = NOW() - interval '1 hour' WHERE hostname = 'b'")
    sql(db, "UPDATE agents SET last_seen = NOW() + interval '1 hour' WHERE hostname = 'c'")
    sql(db, "INSERT INTO agents (hostname, ip) VALUES ('null-ip', NULL)")
    r = call("GET", "/api/v1/agents")
    assert r.status_code == 200
    agents = r.json()["agents"]
    assert [a["hostname"] for a in agents] == ["c", "a", "b"]
    assert all(list(a) == AGENT_KEYS for a in agents)
    assert agents[0]["id"] == stored_agent(db, "c")["id"]


# --- alerts


def create_alert(call, **fields):
    r = call("POST", "/api/v1/alerts", json=fields)
    assert r.status_code == 200, r.text
    return r.json()["alert"]


def test_alert_lifecycle(db, call):
    r = call("POST", "/api/v1/alerts",
             json={"name": "cpu high", "severity": "critical", "service": "api", "host": "web-1",
                   "message": "cpu > 90% <now>", "status": "resolved", "id": "x",
                   "fired_at": "2001-01-01T00:00:00Z", "resolved_at": "2002-02-02T00:00:00Z"})
    assert r.status_code == 200, r.text
    body = r.json()
    assert list(body) == ["alert", "status"] and body["status"] == "created"
    alert = body["alert"]
    assert ordered_keys(r.text) == ["id", "name", "severity", "service", "host", "message",
                                    "status", "fired_at", "resolved_at"]
    assert re.fullmatch(UUID4, alert["id"]) and alert["status"] == "firing"
    assert alert["resolved_at"] == "2002-02-02T00:00:00Z"   # echoed, never stored
    assert abs(datetime.fromisoformat(alert["fired_at"]) - datetime.now(timezone.utc)) < \
        timedelta(seconds=30)
    row = sql(db, "SELECT name, severity, service, host, message, status, resolved_at "
                  "FROM alerts WHERE id = %s", (alert["id"],))
    assert row == [("cpu high", "critical", "api", "web-1", "cpu > 90% <now>", "firing", None)]

    listed = call("GET", "/api/v1/alerts").json()["alerts"]
    assert len(listed) == 1 and "resolved_at" not in listed[0]
    assert {k: listed[0][k] for k in ("id", "name", "status")} == {
        "id": alert["id"], "name": "cpu high", "status": "firing"}

    r = call("PUT", f"/api/v1/alerts/{alert['id']}/resolve")
    assert r.status_code == 200 and r.json() == {"status": "resolved"}
    listed = call("GET", "/api/v1/alerts").json()["alerts"]
    assert listed[0]["status"] == "resolved"
    first_resolved = datetime.fromisoformat(listed[0]["resolved_at"])
    time.sleep(0.05)
    assert call("PUT", f"/api/v1/alerts/{alert['id']}/resolve").status_code == 200
    again = datetime.fromisoformat(call("GET", "/api/v1/alerts").json()["alerts"][0]["resolved_at"])
    assert again > first_resolved

    r = call("PUT", f"/api/v1/alerts/{uuid.uuid4()}/resolve")
    assert r.status_code == 200 and r.json() == {"status": "resolved"}
    r = call("PUT", "/api/v1/alerts/abc/resolve")
    assert r.status_code == 500 and list(r.json()) == ["error"]


def test_alert_list_filters_and_limits(db, call):
    sql(db, "INSERT INTO alerts (name, severity, service, host, message, status, fired_at) "
            "SELECT 'a' || g, 'low', 's', 'h', '', "
            "CASE WHEN g %% 2 = 0 THEN 'firing' ELSE 'resolved' END, "
            "NOW() - g * interval '1 minute' FROM generate_series(1, 55) g")

    def names(**params):
        r = call("GET", "/api/v1/alerts", params=params)
        assert r.status_code == 200, r.text
        return [a["name"] for a in r.json()["alerts"] or []]

    assert names() == [f"a{g}" for g in range(1, 51)]
    assert names(limit="ten") == names()
    assert names(limit="3") == ["a1", "a2", "a3"]
    assert names(status="firing", limit="60") == [f"a{g}" for g in range(2, 56, 2)]
    assert names(status="firing' OR '1'='1") == []
    assert call("GET", "/api/v1/alerts", params={"status": "open"}).json() == {"alerts": None}
    assert call("GET", "/api/v1/alerts", params={"limit": "0"}).json() == {"alerts": None}
    r = call("GET", "/api/v1/alerts", params={"limit": "-5"})
    assert r.status_code == 500 and list(r.json()) == ["error"]
    # A NULL name cannot be stored; a NULL severity makes the row unreadable and skipped.
    sql(db, "INSERT INTO alerts (name, severity, service, host, message, fired_at) "
            "VALUES ('null-sev', NULL, 's', 'h', '', NOW())")
    assert "null-sev" not in names(limit="100")


def test_alert_refusals(db, call, admin):
    r = call("POST", "/api/v1/alerts", json={"name": "x", "severity": "s" * 21})
    assert r.status_code == 500 and list(r.json()) == ["error"]
    r = call("POST", "/api/v1/alerts", json={"name": "x", "fired_at": "yesterday"})
    assert r.status_code == 400 and list(r.json()) == ["error"]
    r = call("POST", "/api/v1/alerts", data="name=x",
             headers={**admin["headers"], "Content-Type": "text/plain"})
    assert r.status_code == 400 and r.json() == {"error": "Unprocessable Entity"}
    assert sql(db, "SELECT COUNT(*) FROM alerts")[0][0] == 0


# --- liveness sweep


@pytest.fixture
def sweep_database(pg_url):
    """A database of its own, so that no other server's sweep touches its agents."""
    name, url = create_database(pg_url, "kelvra_e2e_sweep_")
    yield url
    drop_database(pg_url, name)


def test_sweep_marks_silent_agents_inactive(start_server, sweep_database, admin):
    started = time.monotonic()
    fleet = start_server({"DATABASE_URL": sweep_database, "JWT_SECRET": JWT_SECRET})
    conn = psycopg2.connect(sweep_database)
    conn.autocommit = True
    try:
        check_sweep(fleet, conn, admin["headers"], started)
    finally:
        conn.close()
        assert fleet.stop() == 0


def check_sweep(fleet, db, headers, started):
    for host in ("silent", "recent", "asleep"):
        r = fleet.post("/api/v1/agents/register", json={"hostname": host}, headers=headers)
        assert r.status_code == 200, r.text
    sql(db, "UPDATE agents SET last_seen = NOW() - interval '10 minutes' WHERE hostname = 'silent'")
    sql(db, "UPDATE agents SET last_seen = NOW() - interval '3 minutes' WHERE hostname = 'recent'")
    sql(db, "UPDATE agents SET last_seen = NOW() - interval '1 day', status = 'inactive' "
            "WHERE hostname = 'asleep'")

    def statuses():
        return dict(sql(db, "SELECT hostname, status FROM agents"))

    assert statuses()["silent"] == "active"
    deadline = started + 90
    while statuses()["silent"] == "active":
        assert time.monotonic() < deadline, "no sweep within 90 s of start"
        time.sleep(0.5)
    assert time.monotonic() - started >= 55, "the first sweep ran before a minute had passed"
    assert statuses() == {"silent": "inactive", "recent": "active", "asleep": "inactive"}

    overview = fleet.get("/api/v1/dashboard/overview", headers=headers).json()
    assert overview["agents"] == {"active": 1, "total": 3}

    # A metric batch whose first sample names the host, or a registration, wakes it up.
    r = fleet.post("/api/v1/ingest/metrics", headers=headers,
                   json={"metrics": [{"host": "silent", "service": "s", "name": "n", "value": 1},
                                     {"host": "asleep", "service": "s", "name": "n", "value": 1}]})
    assert r.status_code == 200, r.text
    assert statuses()["silent"] == "active" and statuses()["asleep"] == "inactive"
    r = fleet.post("/api/v1/agents/register", json={"hostname": "asleep"}, headers=headers)
    assert r.status_code == 200
    assert statuses()["asleep"] == "active"
