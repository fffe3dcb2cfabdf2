"""Scenarios of the authentication path.

auth-key: GET /api/v1/metrics/names with an API key on an empty metrics table, beside
GET /health in the same run; the ratio shows what the key lookup (plus the detached last-used
update) costs per request.

login-storm: GET /health latency while 64 connections keep logging in, each as its own
account with the right password (no lock-out; every login is a bcrypt check), against the
same measurement without logins."""

import concurrent.futures
import json
import os
import time
import uuid

# Data these scenarios empty; the query scenarios load theirs again after them.
QUERY_DATA = "query-data"
STORM_CONNECTIONS = 64


def wait_for_key_updates(ctx, limit=120):
    """Waits until no last-used update of an API key is running or queued in PostgreSQL, so
    that the next measurement does not share the database with them."""
    deadline = time.time() + limit
    while time.time() < deadline:
        busy = int(ctx.psql("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                            "AND query LIKE 'UPDATE api_keys%'"))
        if busy == 0:
            return
        time.sleep(0.5)


def auth_key(ctx):
    key = {"Authorization": "Bearer " + ctx.api_key()}
    token = {"Authorization": "Bearer " + ctx.token()}
    ctx.forget(QUERY_DATA)
    ctx.psql("TRUNCATE metrics")
    status, body = ctx.request("GET", "/api/v1/metrics/names", headers=key)
    assert status == 200 and json.loads(body) == {"names": None}, (status, body)
    wait_for_key_updates(ctx)

    health = ctx.wrk(ctx.url + "/health")
    # The same route with a token (no database work in the authentication step) separates
    # the cost of the route from the cost of the key check.
    tokened = ctx.wrk(ctx.url + "/api/v1/metrics/names", headers=token)
    keyed = ctx.wrk(ctx.url + "/api/v1/metrics/names", headers=key)
    wait_for_key_updates(ctx)

    def note(r):
        text = f"p50 {r['p50_ms']:.2f} ms, p99 {r['p99_ms']:.2f} ms"
        return text + (f"; {r['non2xx']} non-2xx answers" if r["non2xx"] else "")

    ctx.add("auth-key", "health requests/s", health["rps"], note(health))
    ctx.add("auth-key", "names with token requests/s", tokened["rps"], note(tokened))
    ctx.add("auth-key", "names with API key requests/s", keyed["rps"], note(keyed))
    ctx.add("auth-key", "ratio key/health", round(keyed["rps"] / health["rps"], 3),
            "target >= 0.5")


def register_accounts(ctx, count):
    """Registers `count` accounts at once (each registration is a bcrypt hash) and returns
    their login bodies."""
    run = uuid.uuid4().hex[:8]
    bodies = [{"email": f"storm-{run}-{i}@example.com", "password": "bench-password"}
              for i in range(count)]
    with concurrent.futures.ThreadPoolExecutor(max_workers=count) as pool:
        answers = list(pool.map(lambda b: ctx.request("POST", "/api/v1/auth/register", b), bodies))
    bad = [a for a in answers if a[0] != 201]
    assert not bad, bad[:3]
    return bodies


def login_storm(ctx):
    # One account per connection: logins for one address run one after another, so 64
    # connections on one account would make one bcrypt at a time, not a storm.
    bodies = register_accounts(ctx, STORM_CONNECTIONS)
    bodies_file = os.path.join(ctx.out, "login-bodies.txt")
    with open(bodies_file, "w") as f:
        f.write("".join(json.dumps(b) + "\n" for b in bodies))
    status, answer = ctx.request("POST", "/api/v1/auth/login", bodies[0])
    assert status == 200, (status, answer)

    quiet = ctx.wrk(ctx.url + "/health")
    # The storm starts first and outlasts the measurement, so the whole measured window is
    # under load; logins queue behind bcrypt, hence the long client timeout.
    storm = ctx.wrk_start(ctx.url + "/api/v1/auth/login", threads=STORM_CONNECTIONS,
                          connections=STORM_CONNECTIONS, seconds=ctx.seconds + 3,
                          script="post_bodies.lua", env={"KELVRA_BENCH_BODIES": bodies_file},
                          timeout=60)
    time.sleep(1.5)
    cpu_before = ctx.cpu_seconds()
    loud = ctx.wrk(ctx.url + "/health")
    cpu = ctx.cpu_seconds() - cpu_before
    logins = ctx.wrk_wait(storm)
    ctx.wait_idle()

    ctx.add("login-storm", "health p99 ms, no logins", quiet["p99_ms"],
            f"{quiet['rps']:,.0f} requests/s, p50 {quiet['p50_ms']:.2f} ms")
    ctx.add("login-storm", "health p99 ms, 64 logging in", loud["p99_ms"],
            f"{loud['rps']:,.0f} requests/s, p50 {loud['p50_ms']:.2f} ms; server used "
            f"{cpu / ctx.seconds:.1f} cores")
    ctx.add("login-storm", "ratio p99 storm/quiet", round(loud["p99_ms"] / quiet["p99_ms"], 2),
            "target <= 2")
    note = (f"{STORM_CONNECTIONS} accounts; p50 {logins['p50_ms']:.0f} ms, "
            f"p99 {logins['p99_ms']:.0f} ms")
    if logins["non2xx"]:
        note += f"; {logins['non2xx']} non-2xx answers"
    if logins["socket_errors"]:
        note += f"; socket errors {logins['socket_errors']}"
    ctx.add("login-storm", "logins/s", logins["rps"], note)


SCENARIOS = {"auth-key": auth_key, "login-storm": login_storm}
