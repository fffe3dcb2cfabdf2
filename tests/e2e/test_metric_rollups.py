"""GET /api/v1/metrics with host, step, agg and group_by, against rows written straight into
the metrics table: every expected number is worked out here from the rows seeded, bucket by
bucket, the way the answer is defined (buckets of `step` from `from`, empty ones left out,
rate as the per-second increase of each stored counter)."""

import json
import math
from collections import defaultdict
from datetime import datetime, timedelta, timezone

import pytest

from conftest import keys_in_order, parse_time, sql

T0 = datetime(2026, 1, 5, 10, 0, tzinfo=timezone.utc)
WINDOW = {"from": "2026-01-05T10:00:00Z", "to": "2026-01-05T10:05:00Z"}
MINUTE = timedelta(minutes=1)

EU = {"region": "eu"}
US = {"region": "us"}
GET = {"region": "eu", "method": "GET"}
POST = {"region": "eu", "method": "POST"}

# (seconds after T0, host, name, metric_type, value, tags) of service "shop".
ROWS = [
    # A gauge on two hosts, tagged by region; two rows lack the region tag.
    (-1, "h1", "cpu", "gauge", 99, EU),           # before the window
    (0, "h1", "cpu", "gauge", 10, EU),            # at `from`
    (20, "h1", "cpu", "gauge", 30, EU),
    (45, "h2", "cpu", "gauge", 100, US),
    (59.999999, "h1", "cpu", "gauge", 20, EU),    # just before the first bucket ends
    (60, "h1", "cpu", "gauge", 40, EU),           # on the boundary: the second bucket
    (75, "h2", "cpu", "gauge", 50, US),
    (100, "h2", "cpu", "gauge", 70, {"zone": "a"}),
    (130, "h1", "cpu", "gauge", 1, None),
    # nothing from 180 s to 240 s
    (250, "h1", "cpu", "gauge", 8, EU),
    (300, "h2", "cpu", "gauge", 60, US),          # at `to`
    (301, "h2", "cpu", "gauge", 1000, US),        # after the window
    # Cumulative counters, one per host, both in region eu; h1's is reset twice.
    (0, "h1", "requests", "counter", 100, GET),
    (15, "h1", "requests", "counter", 110, GET),
    (30, "h1", "requests", "counter", 130, GET),
    (50, "h1", "requests", "counter", 5, GET),    # reset
    (70, "h1", "requests", "counter", 25, GET),
    (95, "h1", "requests", "counter", 40, GET),
    (130, "h1", "requests", "counter", 40, GET),
    (170, "h1", "requests", "counter", 10, GET),  # reset
    (250, "h1", "requests", "counter", 30, GET),
    (5, "h2", "requests", "counter", 1000, POST),
    (35, "h2", "requests", "counter", 1010, POST),
    (65, "h2", "requests", "counter", 1030, POST),
    (125, "h2", "requests", "counter", 1030, POST),
    (185, "h2", "requests", "counter", 1100, POST),
    # Delta series: each value is already an increase.
    (10, "h1", "requests.delta", "counter_delta", 3, GET),
    (40, "h1", "requests.delta", "counter_delta", 4, GET),
    (70, "h1", "requests.delta", "counter_delta", 5, GET),
    (200, "h1", "requests.delta", "counter_delta", 6, GET),
    (20, "h2", "requests.delta", "histogram_delta", 2, POST),
    # A counter stored without a type counts as cumulative.
    (0, "h1", "legacy.count", None, 5, None),
    (30, "h1", "legacy.count", None, 8, None),
    (90, "h1", "legacy.count", None, 2, None),
]

# Rows that no request below selects: another service, and the gauge's name elsewhere.
OTHER_ROWS = [
    (10, "h1", "cpu", "gauge", 5000, EU, "web"),
    (10, "h1", "mem", "gauge", 7000, EU, "shop"),
]


@pytest.fixture(autouse=True)
def seeded(db):
    sql(db, "TRUNCATE metrics")
    for offset, host, name, metric_type, value, tags, *service in ROWS + OTHER_ROWS:
        sql(db, "INSERT INTO metrics (timestamp, service, host, name, value, metric_type, tags) "
                "VALUES (%s, %s, %s, %s, %s, %s, %s)",
            (T0 + timedelta(seconds=offset), (service or ["shop"])[0], host, name, value,
             metric_type, json.dumps(tags) if tags is not None else None))


@pytest.fixture
def get(server, admin):
    def do(params):
        return server.get("/api/v1/metrics", params=params, headers=admin["headers"])
    return do


def fetch(get, **params):
    params = {"service": "shop", **WINDOW, **params}
    r = get(params)
    assert r.status_code == 200, r.text
    return r.json()


# --- what the answers should be, from ROWS


def samples(name, frm=T0, to=T0 + 5 * MINUTE, host=None):
    """The seeded rows of service shop and this name inside [frm, to], oldest first."""
    out = []
    for offset, h, n, metric_type, value, tags in ROWS:
        at = T0 + timedelta(seconds=offset)
        if n == name and frm <= at <= to and (host is None or h == host):
            out.append({"at": at, "host": h, "type": metric_type, "value": value,
                        "tags": tags})
    return sorted(out, key=lambda s: s["at"])


def percentile(values, fraction):
    """Linear interpolation between the closest ranks, as percentile_cont."""
    ordered = sorted(values)
    pos = fraction * (len(ordered) - 1)
    lo, hi = math.floor(pos), math.ceil(pos)
    return ordered[lo] + (ordered[hi] - ordered[lo]) * (pos - lo)


AGGREGATES = {
    "avg": lambda vs: sum(vs) / len(vs),
    "min": min,
    "max": max,
    "sum": sum,
    "count": len,
    "p50": lambda vs: percentile(vs, 0.5),
    "p90": lambda vs: percentile(vs, 0.9),
    "p95": lambda vs: percentile(vs, 0.95),
    "p99": lambda vs: percentile(vs, 0.99),
}


def increases(rows):
    """Each sample with its increase over the previous sample of its own stored series."""
    previous = {}
    out = []
    for s in rows:
        series = (s["host"], s["type"], json.dumps(s["tags"], sort_keys=True))
        if (s["type"] or "").endswith("_delta"):
            rise = s["value"]
        elif series not in previous:
            rise = 0
        elif s["value"] >= previous[series]:
            rise = s["value"] - previous[series]
        else:
            rise = s["value"]
        previous[series] = s["value"]
        out.append({**s, "value": rise})
    return out


def buckets(rows, agg, frm=T0, step=MINUTE):
    """[(bucket start, value)] of the buckets that hold samples, oldest first."""
    by_bucket = defaultdict(list)
    for s in increases(rows) if agg == "rate" else rows:
        by_bucket[(s["at"] - frm) // step].append(s["value"])
    out = []
    for i in sorted(by_bucket):
        values = by_bucket[i]
        value = (sum(values) / step.total_seconds() if agg == "rate"
                 else AGGREGATES[agg](values))
        out.append((frm + i * step, value))
    return out


def points(body):
    return [(parse_time(p["timestamp"]), p["value"]) for p in body["metrics"] or []]


def assert_points(got, expected):
    assert [t for t, _ in got] == [t for t, _ in expected]
    assert [v for _, v in got] == pytest.approx([v for _, v in expected], rel=1e-12, abs=1e-12)


# --- one series per step


@pytest.mark.parametrize("agg", sorted(AGGREGATES))
def test_each_aggregate_per_bucket(get, agg):
    body = fetch(get, name="cpu", step="1m", agg=agg)
    expected = buckets(samples("cpu"), agg)
    # The bucket of 10:03 has no sample and is left out; the sample at `to` opens the last.
    assert [t - T0 for t, _ in expected] == [i * MINUTE for i in (0, 1, 2, 4, 5)]
    assert_points(points(body), expected)
    assert body["agg"] == agg and body["step_ns"] == 60_000_000_000
    assert body["count"] == 5


def test_avg_is_the_default_and_the_answer_shape(get):
    r = get({"service": "shop", "name": "cpu", "step": "1m", **WINDOW})
    assert r.status_code == 200, r.text
    assert keys_in_order(r.text)[-1] == ["agg", "count", "metrics", "step_ns"]
    assert keys_in_order(r.text)[0] == ["timestamp", "value"]
    body = r.json()
    assert body["agg"] == "avg"
    assert_points(points(body), buckets(samples("cpu"), "avg"))
    # A counted value is written as a whole number.
    assert '"value":3}' in get({"service": "shop", "name": "cpu", "step": "1m", "agg": "count",
                                **WINDOW}).text


def test_buckets_start_at_from_one_step_apart(get):
    frm = T0 + timedelta(seconds=30.5)
    step = timedelta(seconds=90)
    body = fetch(get, name="cpu", step="1m30s", agg="sum", **{"from": "2026-01-05T10:00:30.5Z"})
    expected = buckets(samples("cpu", frm=frm), "sum", frm=frm, step=step)
    assert [t for t, _ in expected] == [frm + i * step for i in range(3)]
    assert_points(points(body), expected)
    assert body["step_ns"] == 90_000_000_000


def test_empty_window_with_a_step(get):
    body = fetch(get, name="cpu", step="1m", **{"from": "2026-01-06T00:00:00Z",
                                                "to": "2026-01-06T01:00:00Z"})
    assert body == {"agg": "avg", "count": 0, "metrics": None, "step_ns": 60_000_000_000}


def test_no_thousand_point_cap_with_a_step(db, get):
    sql(db, "INSERT INTO metrics (timestamp, service, host, name, value, metric_type) "
            "SELECT %s::timestamptz + g * interval '1 second', 'shop', 'h1', 'busy', g, 'gauge' "
            "FROM generate_series(0, 1499) g", (T0,))
    body = fetch(get, name="busy", step="1s", agg="max", to="2026-01-05T10:30:00Z")
    assert body["count"] == 1500
    assert body["metrics"][-1]["value"] == 1499
    assert parse_time(body["metrics"][-1]["timestamp"]) == T0 + timedelta(seconds=1499)


# --- rate


@pytest.mark.parametrize("name", ["requests", "requests.delta", "legacy.count"])
def test_rate_per_second_over_each_step(get, name):
    expected = buckets(samples(name), "rate")
    body = fetch(get, name=name, step="1m", agg="rate")
    assert_points(points(body), expected)
    assert body["agg"] == "rate"


def test_rate_worked_by_hand(get):
    # h1 alone: 100 (first, adds 0), 110 (+10), 130 (+20), 5 (reset: +5) in the first
    # minute; 25 (+20), 40 (+15) in the second; 40 (+0), 10 (reset: +10) in the third;
    # 30 (+20) in the fifth.
    body = fetch(get, name="requests", host="h1", step="1m", agg="rate")
    assert_points(points(body), [(T0, 35 / 60), (T0 + MINUTE, 35 / 60),
                                 (T0 + 2 * MINUTE, 10 / 60), (T0 + 4 * MINUTE, 20 / 60)])
    # Over two hosts the counters are not mixed: h2 adds 10, 20, 0 and 70.
    body = fetch(get, name="requests", step="1m", agg="rate")
    assert_points(points(body), [(T0, 45 / 60), (T0 + MINUTE, 55 / 60),
                                 (T0 + 2 * MINUTE, 10 / 60), (T0 + 3 * MINUTE, 70 / 60),
                                 (T0 + 4 * MINUTE, 20 / 60)])
    # Deltas add up as they are, whatever their kind.
    body = fetch(get, name="requests.delta", step="2m", agg="rate")
    assert_points(points(body), [(T0, 14 / 120), (T0 + 2 * MINUTE, 6 / 120)])


def test_rate_from_the_first_sample_in_the_window(get):
    # The window starts after the reset at 50 s: 25 is the first sample and adds nothing.
    body = fetch(get, name="requests", host="h1", step="1m", agg="rate",
                 **{"from": "2026-01-05T10:01:00Z"})
    frm = T0 + MINUTE
    expected = buckets(samples("requests", frm=frm, host="h1"), "rate", frm=frm)
    assert expected[0] == (frm, 15 / 60)
    assert_points(points(body), expected)


# --- host


def test_host_narrows_without_and_with_step(get):
    r = get({"service": "shop", "name": "cpu", "host": "h2", **WINDOW})
    assert r.status_code == 200, r.text
    assert keys_in_order(r.text)[-1] == ["count", "metrics"]
    expected = [(s["at"], s["value"]) for s in samples("cpu", host="h2")]
    assert points(r.json()) == expected and r.json()["count"] == len(expected) == 4

    body = fetch(get, name="cpu", host="h2", step="1m", agg="sum")
    assert_points(points(body), buckets(samples("cpu", host="h2"), "sum"))
    assert fetch(get, name="cpu", host="h9") == {"count": 0, "metrics": None}


def test_empty_new_parameters_change_nothing(get):
    plain = get({"service": "shop", "name": "cpu", **WINDOW})
    empty = get({"service": "shop", "name": "cpu", "host": "", "step": "", "agg": "",
                 "group_by": "", **WINDOW})
    assert empty.status_code == 200 and empty.text == plain.text
    assert plain.json()["count"] == 10


# --- group_by


def grouped(rows, key):
    """{tag value or None: rows}, in the answer's order: by value, None last."""
    groups = defaultdict(list)
    for s in rows:
        groups[(s["tags"] or {}).get(key)].append(s)
    order = sorted((k for k in groups if k is not None)) + ([None] if None in groups else [])
    return {k: groups[k] for k in order}


def test_group_by_without_step(get):
    r = get({"service": "shop", "name": "cpu", "group_by": "region", **WINDOW})
    assert r.status_code == 200, r.text
    assert keys_in_order(r.text)[-1] == ["count", "group_by", "series"]
    assert ["count", "metrics", "value"] in keys_in_order(r.text)
    body = r.json()
    expected = grouped(samples("cpu"), "region")
    assert list(expected) == ["eu", "us", None]
    assert body["group_by"] == "region" and body["count"] == 3
    assert [s["value"] for s in body["series"]] == ["eu", "us", None]
    for series, (value, rows) in zip(body["series"], expected.items()):
        assert points(series) == [(s["at"], s["value"]) for s in rows], value
        assert series["count"] == len(rows)


@pytest.mark.parametrize("agg", ["max", "p90", "count"])
def test_group_by_with_step(get, agg):
    r = get({"service": "shop", "name": "cpu", "group_by": "region", "step": "1m", "agg": agg,
             **WINDOW})
    assert r.status_code == 200, r.text
    assert keys_in_order(r.text)[-1] == ["agg", "count", "group_by", "series", "step_ns"]
    body = r.json()
    expected = grouped(samples("cpu"), "region")
    assert [s["value"] for s in body["series"]] == list(expected)
    for series, rows in zip(body["series"], expected.values()):
        want = buckets(rows, agg)
        assert_points(points(series), want)
        assert series["count"] == len(want)
    assert body["agg"] == agg and body["step_ns"] == 60_000_000_000


@pytest.mark.parametrize("key", ["method", "region"])
def test_group_by_with_rate(get, key):
    body = fetch(get, name="requests", group_by=key, step="1m", agg="rate")
    expected = grouped(samples("requests"), key)
    assert [s["value"] for s in body["series"]] == list(expected)
    for series, rows in zip(body["series"], expected.values()):
        assert_points(points(series), buckets(rows, "rate"))


def test_group_by_with_host_and_a_missing_key(get):
    body = fetch(get, name="cpu", group_by="region", host="h2")
    assert [s["value"] for s in body["series"]] == ["us", None]
    # Every point lacks this tag: one series, without a value. The sample at `to` opens a
    # second bucket.
    body = fetch(get, name="cpu", group_by="no such tag", step="5m", agg="count")
    assert [s["value"] for s in body["series"]] == [None]
    assert points(body["series"][0]) == [(T0, 9), (T0 + 5 * MINUTE, 1)]
    assert fetch(get, name="nothing", group_by="region") == {"count": 0, "group_by": "region",
                                                             "series": None}


def test_group_by_keeps_the_earliest_thousand_points_of_each_series(db, get):
    sql(db, "INSERT INTO metrics (timestamp, service, host, name, value, tags) "
            "SELECT %s::timestamptz + g * interval '1 second', 'shop', 'h1', 'busy', g, "
            "jsonb_build_object('k', CASE WHEN g < 1005 THEN 'a' ELSE 'b' END) "
            "FROM generate_series(0, 1007) g", (T0,))
    body = fetch(get, name="busy", group_by="k", to="2026-01-05T11:00:00Z")
    a, b = body["series"]
    assert (a["value"], a["count"], len(a["metrics"])) == ("a", 1000, 1000)
    assert [p["value"] for p in a["metrics"]] == list(range(1000))
    assert (b["value"], [p["value"] for p in b["metrics"]]) == ("b", [1005, 1006, 1007])


def seed_series(db, count, name):
    sql(db, "INSERT INTO metrics (timestamp, service, host, name, value, tags) "
            "SELECT %s::timestamptz, 'shop', 'h1', %s, g, jsonb_build_object('k', g::text) "
            "FROM generate_series(1, %s) g", (T0, name, count))


def test_group_by_refuses_more_series_than_it_answers(db, get):
    seed_series(db, 1000, "thousand")
    seed_series(db, 1001, "more")
    assert fetch(get, name="thousand", group_by="k")["count"] == 1000
    r = get({"service": "shop", "name": "more", "group_by": "k", **WINDOW})
    assert r.status_code == 400
    assert r.json() == {"error": "Invalid group_by: more than 1000 series"}

    # With a step every series may fill every bucket, and an answer holds at most a million
    # points: 10000 s at 1 s steps is 10001 buckets, so 99 series.
    long_window = {"service": "shop", "group_by": "k", "step": "1s", "from": "2026-01-05T10:00:00Z",
                   "to": "2026-01-05T12:46:40Z"}
    seed_series(db, 99, "ninety-nine")
    seed_series(db, 100, "hundred")
    r = get({**long_window, "name": "ninety-nine"})
    assert r.status_code == 200 and r.json()["count"] == 99
    r = get({**long_window, "name": "hundred"})
    assert r.status_code == 400
    assert r.json() == {"error": "Invalid group_by: more than 99 series"}


# --- refused requests


BAD_STEP = "Invalid step: must be a duration of at least 1s, e.g. 1m"
TOO_MANY_POINTS = "Invalid step: the window would hold more than 10000 points"
BAD_AGG = "Invalid agg: must be one of avg, min, max, sum, count, p50, p90, p95, p99, rate"
AGG_WITHOUT_STEP = "Invalid agg: needs step"


@pytest.mark.parametrize("params,param,error", [
    ({"step": "abc"}, "step", BAD_STEP),
    ({"step": "60"}, "step", BAD_STEP),
    ({"step": "0s"}, "step", BAD_STEP),
    ({"step": "999ms"}, "step", BAD_STEP),
    ({"step": "-1m"}, "step", BAD_STEP),
    ({"step": "1s", "to": "2026-01-05T12:46:41Z"}, "step", TOO_MANY_POINTS),
    ({"step": "8s", "from": "24h", "to": ""}, "step", TOO_MANY_POINTS),
    ({"step": "1m", "agg": "median"}, "agg", BAD_AGG),
    ({"step": "1m", "agg": "Rate"}, "agg", BAD_AGG),
    ({"agg": "avg"}, "agg", AGG_WITHOUT_STEP),
    ({"agg": "rate", "group_by": "region", "host": "h1"}, "agg", AGG_WITHOUT_STEP),
])
def test_bad_parameters_answer_400_naming_them(get, params, param, error):
    r = get({"service": "shop", "name": "cpu", **WINDOW, **params})
    assert r.status_code == 400, r.text
    assert r.json() == {"error": error}
    assert error.startswith(f"Invalid {param}:")
