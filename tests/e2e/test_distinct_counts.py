"""The service list, the dashboard's counts and the metric names come from index skip scans,
whose cost follows the number of distinct values rather than of rows. Their answers must be
exactly those of the plain DISTINCT statements on the same data, whatever other clients
wrote straight into the tables: texts that differ only in case, spaces, the empty text,
characters outside ASCII, and values that occur in one table only."""

import pytest

from conftest import sql

PLAIN_SERVICES = ("SELECT DISTINCT service FROM metrics UNION SELECT DISTINCT service FROM spans "
                  "ORDER BY service")
PLAIN_NAMES = "SELECT DISTINCT name FROM metrics ORDER BY name"
PLAIN_METRIC_SERVICES = "SELECT COUNT(DISTINCT service) FROM metrics"

METRIC_SERVICES = ["api", "API", "Api ", "", " api", "zürich", "Zebra", "ümlaut", "a_b", "a%b",
                   "z" * 255, "api"]
SPAN_SERVICES = ["api", "checkout", "", "Ω", "spans-only"]
NAMES = ["cpu", "CPU", "cpu ", "", "mem.used", "ß", "z" * 255, "cpu"]


@pytest.fixture(autouse=True)
def empty_tables(db):
    sql(db, "TRUNCATE metrics, logs, spans, agents, alerts")


def fill(db):
    for i, service in enumerate(METRIC_SERVICES):
        sql(db, "INSERT INTO metrics (service, host, name, value) VALUES (%s, 'h', %s, 1)",
            (service, NAMES[i % len(NAMES)]))
    for service in SPAN_SERVICES:
        sql(db, "INSERT INTO spans (trace_id, span_id, service, operation, start_time, end_time) "
                "VALUES ('t', 's', %s, 'op', now(), now())", (service,))
    sql(db, "INSERT INTO agents (hostname, status) VALUES ('a1', 'active'), ('a2', 'inactive')")
    sql(db, "INSERT INTO alerts (name, status) VALUES ('x', 'firing'), ('y', 'resolved')")


def column(db, statement):
    """The first column of every row; no rows give null, as the API writes an empty list."""
    return [row[0] for row in sql(db, statement)] or None


@pytest.mark.parametrize("filled", [False, True], ids=["empty tables", "mixed texts"])
def test_answers_equal_the_plain_statements(server, admin, db, filled):
    if filled:
        fill(db)
    get = lambda path: server.get(path, headers=admin["headers"])

    services = get("/api/v1/services")
    assert services.status_code == 200
    assert services.json() == {"services": column(db, PLAIN_SERVICES)}

    names = get("/api/v1/metrics/names")
    assert names.status_code == 200
    assert names.json() == {"names": column(db, PLAIN_NAMES)}

    overview = get("/api/v1/dashboard/overview").json()
    assert overview["services"] == {"count": sql(db, PLAIN_METRIC_SERVICES)[0][0]}
    assert overview["agents"] == {"active": 1 if filled else 0, "total": 2 if filled else 0}
    assert overview["alerts"] == {"firing": 1 if filled else 0}
