"""Several instances on one database: the login lock-out counts for all of them, the default
administrator is made once whoever starts or registers at the same time, and an API key that
is deleted through one instance stops working on every instance at once, although each one
caches its key lookups."""

import re
import threading
import time
import uuid

import psycopg2
import pytest
import requests

from conftest import JWT_SECRET, create_database, drop_database, run_parallel, sql

INSTANCES = 3
LOCKED_FOR = re.compile(r"Account temporarily locked\. Try again in 1[45]m\d+(\.\d+)?s")
LISTENERS = ("SELECT pid FROM pg_stat_activity WHERE application_name = 'kelvra-listener' "
             "AND datname = current_database()")
# Listeners whose LISTEN has completed (until their first probe, ten seconds later).
LISTENING = LISTENERS + " AND state = 'idle' AND starts_with(query, 'LISTEN ')"


def new_email(tag="user"):
    return f"{tag}-{uuid.uuid4().hex[:10]}@example.com"


def bearer(credential):
    return {"Authorization": "Bearer " + credential}


def post(server, path, body, headers=None):
    # A connection of its own per call, so that calls from several threads run in parallel.
    return requests.post(server.url + path, json=body, headers=headers, timeout=60)


def wait_for(condition, timeout=10, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


@pytest.fixture(scope="module")
def instances(start_server, database_url):
    """Three servers on the file's database (the only ones on it)."""
    return [start_server({"DATABASE_URL": database_url, "JWT_SECRET": JWT_SECRET})
            for _ in range(INSTANCES)]


@pytest.fixture(scope="module")
def db(instances, database_url):
    """An autocommit SQL connection, once every instance listens for key deletions."""
    conn = psycopg2.connect(database_url)
    conn.autocommit = True
    wait_for(lambda: len(sql(conn, LISTENING)) == INSTANCES, what="every instance to listen")
    yield conn
    conn.close()


@pytest.fixture(scope="module")
def owner(instances, db):
    r = post(instances[0], "/api/v1/auth/register",
             {"email": new_email("owner"), "password": "secret-pw"})
    assert r.status_code == 201, r.text
    return bearer(r.json()["token"])


def new_key(instances, owner):
    r = instances[0].post("/api/v1/api-keys", json={"name": "agent"}, headers=owner)
    assert r.status_code == 201, r.text
    return r.json()


def status_of(server, key):
    return server.get("/api/v1/me", headers=bearer(key["key"])).status_code


def use_everywhere(instances, key):
    assert [status_of(s, key) for s in instances] == [200] * INSTANCES


def refusal_delays(instances, key, delete):
    """Polls every instance with the key from before `delete()` runs until it answers 401;
    returns per instance the seconds from the moment delete() returned to that first 401, and
    the statuses seen other than 200 and 401."""
    first_refusal = [None] * len(instances)
    odd = []
    stop = threading.Event()

    def poll(i):
        with requests.Session() as s:
            while not stop.is_set():
                r = s.get(instances[i].url + "/api/v1/me", headers=bearer(key["key"]),
                          timeout=10)
                if r.status_code == 401:
                    first_refusal[i] = time.monotonic()
                    return
                if r.status_code != 200:
                    odd.append(r.status_code)

    threads = [threading.Thread(target=poll, args=(i,)) for i in range(len(instances))]
    for t in threads:
        t.start()
    time.sleep(0.1)
    answered = delete()
    for t in threads:
        t.join(timeout=5)
    stop.set()
    return [None if t is None else t - answered for t in first_refusal], odd


# --- login lock-out -------------------------------------------------------------------------

def test_parallel_guesses_spread_over_instances_cannot_pass_the_lock(instances, db):
    email = new_email("burst")
    assert post(instances[0], "/api/v1/auth/register",
                {"email": email, "password": "secret-pw"}).status_code == 201
    results = run_parallel(20, lambda i: post(instances[i % INSTANCES], "/api/v1/auth/login",
                                              {"email": email, "password": f"guess-{i}"}))
    statuses = sorted(r.status_code for r in results)
    assert statuses == [401] * 4 + [429] * 16, [r.text for r in results]
    remaining = sorted(r.json()["remaining_attempts"] for r in results if r.status_code == 401)
    assert remaining == [1, 2, 3, 4]
    messages = [r.json()["message"] for r in results if r.status_code == 429]
    assert messages.count("Account temporarily locked") == 1
    assert all(LOCKED_FOR.fullmatch(m) for m in messages if m != "Account temporarily locked")

    # The right password is refused by every instance while the lock lasts...
    for server in instances:
        r = post(server, "/api/v1/auth/login", {"email": email, "password": "secret-pw"})
        assert r.status_code == 429 and LOCKED_FOR.fullmatch(r.json()["message"]), r.text
    # ...and accepted once it has ended (here: moved into the past).
    sql(db, "UPDATE login_attempts SET locked_until = now() - interval '1 second', "
            "last_failure = now() - interval '16 minutes' WHERE identifier = %s", (email,))
    for server in instances:
        r = post(server, "/api/v1/auth/login", {"email": email, "password": "secret-pw"})
        assert r.status_code == 200, r.text
    assert sql(db, "SELECT count(*) FROM login_attempts WHERE identifier = %s", (email,)) == [(0,)]


# --- default administrator ----------------------------------------------------------------

@pytest.fixture
def empty_database(pg_url):
    name, url = create_database(pg_url)
    started = []
    yield url, started
    for server in started:
        if server.proc.poll() is None:
            assert server.stop() == 0, server.stderr()
    drop_database(pg_url, name)


def admins(url):
    conn = psycopg2.connect(url)
    try:
        return sql(conn, "SELECT email FROM users WHERE role = 'admin'")
    finally:
        conn.close()


def test_instances_starting_together_make_one_default_admin(start_server, empty_database):
    url, started = empty_database
    env = {"DATABASE_URL": url, "JWT_SECRET": JWT_SECRET, "ADMIN_PASSWORD": "admin-pw-123"}
    servers = [start_server(env, wait=False) for _ in range(INSTANCES)]
    started.extend(servers)
    for server in servers:
        server.wait_ready()
    assert admins(url) == [("admin@kelvra.local",)]
    said = [s for s in servers if "✓ Default admin user created" in s.stderr()]
    assert len(said) == 1, [s.stderr() for s in servers]


def test_registrations_racing_the_default_admin_leave_one_admin(start_server, empty_database):
    url, started = empty_database
    registrar = start_server({"DATABASE_URL": url, "JWT_SECRET": JWT_SECRET})
    started.append(registrar)
    conn = psycopg2.connect(url)
    conn.autocommit = True
    try:
        # The registration lands before, during or after the new instance's decision.
        for delay in (0.0, 0.1, 0.2, 0.3, 0.5):
            sql(conn, "TRUNCATE users CASCADE")
            starting = start_server({"DATABASE_URL": url, "JWT_SECRET": JWT_SECRET,
                                     "ADMIN_PASSWORD": "admin-pw-123"}, wait=False)
            started.append(starting)
            time.sleep(delay)
            r = post(registrar, "/api/v1/auth/register",
                     {"email": new_email("racer"), "password": "secret-pw"})
            assert r.status_code == 201, r.text
            starting.wait_ready()
            assert len(admins(url)) == 1, (delay, admins(url))
            assert starting.stop() == 0, starting.stderr()
    finally:
        conn.close()


# --- API keys -----------------------------------------------------------------------------

def test_a_deleted_key_is_refused_by_every_instance_at_once(instances, owner):
    key = new_key(instances, owner)
    use_everywhere(instances, key)

    def delete():
        r = instances[1].request("DELETE", "/api/v1/api-keys/" + key["id"], headers=owner)
        answered = time.monotonic()
        assert r.status_code == 200, r.text
        # The deleting instance has dropped its own entry before it answered.
        assert status_of(instances[1], key) == 401
        return answered

    delays, odd = refusal_delays(instances, key, delete)
    assert not odd, odd
    assert all(d is not None and d <= 0.1 for d in delays), delays


def test_a_broken_listener_empties_the_cache_and_comes_back(instances, owner, db):
    # Cached: a key deleted behind the instances' back (no notification) still works...
    unheard = new_key(instances, owner)
    use_everywhere(instances, unheard)
    sql(db, "DELETE FROM api_keys WHERE id = %s", (unheard["id"],))
    use_everywhere(instances, unheard)

    # ...until the listening connections break: deletions may be missed from then on, so every
    # instance drops what it cached.
    before = {pid for (pid,) in sql(db, LISTENERS)}
    assert len(before) == INSTANCES
    killed = sql(db, "SELECT pg_terminate_backend(pid, 5000) FROM (" + LISTENERS + ") l")
    assert killed == [(True,)] * INSTANCES
    wait_for(lambda: all(status_of(s, unheard) == 401 for s in instances),
             what="the cached key to be refused")

    # The listeners come back, and with them the cache and its invalidation.
    wait_for(lambda: {pid for (pid,) in sql(db, LISTENING)}.isdisjoint(before)
             and len(sql(db, LISTENING)) == INSTANCES, what="new listeners")
    time.sleep(0.1)
    again = new_key(instances, owner)
    use_everywhere(instances, again)
    sql(db, "DELETE FROM api_keys WHERE id = %s", (again["id"],))
    use_everywhere(instances, again)

    heard = new_key(instances, owner)
    use_everywhere(instances, heard)

    def delete():
        r = instances[2].request("DELETE", "/api/v1/api-keys/" + heard["id"], headers=owner)
        assert r.status_code == 200, r.text
        return time.monotonic()

    delays, odd = refusal_delays(instances, heard, delete)
    assert not odd, odd
    assert all(d is not None and d <= 0.1 for d in delays), delays
    for server in instances:
        assert "⚠ API key cache off until key deletions can be heard again (" in server.stderr()
        assert "✓ API key cache back on" in server.stderr()


def test_uses_answered_from_the_cache_are_recorded(instances, owner, db):
    key = new_key(instances, owner)
    use_everywhere(instances, key)  # fills the caches
    (before,) = sql(db, "SELECT now()")[0]
    use_everywhere(instances, key)  # answered from them

    def recorded():
        (used,) = sql(db, "SELECT last_used FROM api_keys WHERE id = %s", (key["id"],))[0]
        return used is not None and used >= before

    wait_for(recorded, what="the latest use in last_used")


def test_a_busy_key_is_written_about_once_a_second_per_instance(instances, owner, db):
    key = new_key(instances, owner)
    sql(db, "CREATE TABLE key_touches (id uuid, at timestamptz DEFAULT clock_timestamp())")
    sql(db, "CREATE FUNCTION note_key_touch() RETURNS trigger LANGUAGE plpgsql AS "
            "$$BEGIN INSERT INTO key_touches (id) VALUES (NEW.id); RETURN NEW; END$$")
    sql(db, "CREATE TRIGGER key_touch AFTER UPDATE OF last_used ON api_keys "
            "FOR EACH ROW EXECUTE FUNCTION note_key_touch()")
    try:
        def send(i):
            with requests.Session() as s:
                end = time.monotonic() + 1.0
                count = 0
                while time.monotonic() < end:
                    r = s.get(instances[i % INSTANCES].url + "/api/v1/me",
                              headers=bearer(key["key"]), timeout=10)
                    assert r.status_code == 200
                    count += 1
                return count

        sent = sum(run_parallel(2 * INSTANCES, send))
        (before,) = sql(db, "SELECT now()")[0]

        def caught_up():
            (used,) = sql(db, "SELECT last_used FROM api_keys WHERE id = %s", (key["id"],))[0]
            return used is not None and used >= before

        # The last uses are recorded at the end of their period...
        assert status_of(instances[0], key) == 200
        wait_for(caught_up, what="the latest use in last_used")
        # ...and a second of requests made a few updates per instance, not one per request.
        (touches,) = sql(db, "SELECT count(*) FROM key_touches WHERE id = %s", (key["id"],))[0]
        assert sent > 100 and touches <= 3 * INSTANCES, (sent, touches)
    finally:
        sql(db, "DROP TRIGGER key_touch ON api_keys")
        sql(db, "DROP FUNCTION note_key_touch()")
        sql(db, "DROP TABLE key_touches")
