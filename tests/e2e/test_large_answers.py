"""Answers larger than the server holds in memory are streamed from a spill buffer: for the
caller they are the same bytes as the answers built in memory. Exactly 10,000 rows are read
once with limit=10000 (held in memory) and once with a limit far above (streamed)."""

from datetime import datetime, timedelta, timezone

import pytest

from conftest import sql

HELD = 10000
FROM = "2026-03-01T00:00:00Z"
TO = "2026-03-02T00:00:00Z"


@pytest.fixture(scope="module")
def seeded(db):
    sql(db, "TRUNCATE metrics, logs, spans, agents, alerts")
    start = datetime(2026, 3, 1, tzinfo=timezone.utc)
    sql(db, "INSERT INTO logs (timestamp, service, host, level, message, source, container_id) "
            "SELECT %s + i * interval '1 second', 'svc', 'h' || (i %% 3), 'info', "
            "'line ' || i || ' <ü>', 'app', '' FROM generate_series(1, %s) AS i", (start, HELD))
    # HELD traces of one span each.
    sql(db, "INSERT INTO spans (trace_id, span_id, service, operation, start_time, end_time, "
            "duration_ns, status_code) SELECT 't' || i, 's', 'svc', 'op', "
            "%s + i * interval '1 second', %s + i * interval '1 second' + interval '5 ms', "
            "5000000, 'OK' FROM generate_series(1, %s) AS i", (start, start, HELD))
    yield
    sql(db, "TRUNCATE logs, spans")


@pytest.mark.parametrize("path,params", [
    ("/api/v1/logs", {}),
    ("/api/v1/logs", {"host": "h1"}),
    ("/api/v1/traces", {}),
    ("/api/v1/traces", {"group": "trace"}),
    ("/api/v1/logs", {"service": "nobody"}),
])
def test_streamed_answers_equal_the_held_ones(server, admin, seeded, path, params):
    def get(limit):
        r = server.get(path, headers=admin["headers"],
                       params={"from": FROM, "to": TO, "limit": limit, **params})
        assert r.status_code == 200, r.text
        return r

    held, streamed = get(HELD), get(1000000000)
    assert streamed.content == held.content
    assert streamed.headers["Content-Type"] == held.headers["Content-Type"]
    assert int(streamed.headers["Content-Length"]) == len(streamed.content)
    expected = {"nobody": 0}.get(params.get("service"),
                                 sum(1 for i in range(1, HELD + 1) if i % 3 == 1)
                                 if "host" in params else HELD)
    assert held.json()["count"] == expected
