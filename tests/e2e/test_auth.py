"""Identity and access seen from outside: registration and login with the lock-out, the
current user, request authentication by token and by API key, API key management and the
default administrator. Tokens and password hashes are checked with other implementations
(python3-jwt, python3-bcrypt)."""

import base64
import hashlib
import json
import os
import re
import threading
import time
import uuid
from datetime import datetime

import bcrypt
import jwt
import psycopg2
import pytest
import requests

from conftest import (JWT_SECRET, create_database, drop_database, free_port, run_parallel, sql,
                      with_database)

LOCKED_FOR = re.compile(r"Account temporarily locked\. Try again in 1[45]m\d+(\.\d+)?s")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def ordered(text):
    """A JSON object as a list of (key, value) pairs in the order written."""
    return json.loads(text, object_pairs_hook=list)


def new_email(tag="user"):
    return f"{tag}-{uuid.uuid4().hex[:10]}@example.com"


def bearer(credential):
    return {"Authorization": "Bearer " + credential}


def register(server, email, password="secret-pw"):
    return requests.post(server.url + "/api/v1/auth/register",
                         json={"email": email, "password": password}, timeout=60)


def login(server, email, password):
    # Each call on a connection of its own, so that calls from several threads run in parallel.
    return requests.post(server.url + "/api/v1/auth/login",
                         json={"email": email, "password": password}, timeout=60)


@pytest.fixture
def fresh_server(pg_url, start_server):
    """Factory: a server on a database of its own (empty users table); returns (server, url)."""
    made = []

    def make(extra_env=None, database=None):
        if database is None:
            database, url = create_database(pg_url)
        else:
            url = with_database(pg_url, database)
        server = start_server({"DATABASE_URL": url, "JWT_SECRET": JWT_SECRET,
                               **(extra_env or {})})
        made.append((server, database))
        return server, url, database

    yield make
    for server, _ in made:
        if server.proc.poll() is None:
            assert server.stop() == 0, server.stderr()
    for database in {d for _, d in made}:
        drop_database(pg_url, database)


@pytest.fixture(scope="session")
def member(server, admin):
    """A second account (role "user"), registered after the administrator."""
    email = new_email("member")
    r = register(server, email)
    assert r.status_code == 201, r.text
    body = r.json()
    return {"email": email, "id": body["user"]["id"], "token": body["token"],
            "headers": bearer(body["token"])}


# --- registration -------------------------------------------------------------------------

def test_first_registration_is_admin_then_users(fresh_server):
    server, url, _ = fresh_server()
    first = register(server, "first@example.com")
    assert first.status_code == 201, first.text
    assert ordered(first.text)[0][0] == "message"
    body = first.json()
    assert body["message"] == "User registered successfully"
    assert list(body) == ["message", "token", "user"] and "expires_in" not in body
    assert list(body["user"]) == ["email", "id", "role"]
    assert body["user"]["role"] == "admin" and body["user"]["email"] == "first@example.com"
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        body["user"]["id"])
    second = register(server, "second@example.com")
    assert second.status_code == 201 and second.json()["user"]["role"] == "user"


def test_racing_registrations_on_an_empty_table_make_one_admin(fresh_server):
    server, url, _ = fresh_server()
    results = run_parallel(12, lambda i: register(server, f"racer{i}@example.com"))
    assert [r.status_code for r in results] == [201] * 12, [r.text for r in results]
    roles = sorted(r.json()["user"]["role"] for r in results)
    assert roles == ["admin"] + ["user"] * 11
    conn = psycopg2.connect(url)
    try:
        assert sql(conn, "SELECT COUNT(*) FROM users WHERE role = 'admin'") == [(1,)]
    finally:
        conn.close()


def test_registration_refusals(server, admin):
    taken = new_email("taken")
    assert register(server, taken).status_code == 201
    cases = [
        (dict(data="{", headers={"Content-Type": "application/json"}), 400,
         "Invalid request body"),
        (dict(json={"email": 5, "password": "secret-pw"}), 400, "Invalid request body"),
        (dict(data="email=a@b.cd&password=secret-pw"), 400, "Invalid request body"),
        (dict(json={"email": "a@b.cd"}), 400, "Email and password are required"),
        (dict(json={"email": "", "password": "secret-pw"}), 400,
         "Email and password are required"),
        (dict(json={"email": "   ", "password": "secret-pw"}), 400, "Invalid email format"),
        (dict(json={"email": "no-at-sign", "password": "secret-pw"}), 400,
         "Invalid email format"),
        (dict(json={"email": new_email(), "password": "12345"}), 400,
         "Password must be at least 6 characters"),
        (dict(json={"email": "  " + taken.upper() + " ", "password": "secret-pw"}), 409,
         "Email already registered"),
        (dict(json={"email": new_email(), "password": "p" * 73}), 500,
         "Failed to hash password"),
    ]
    for kwargs, status, error in cases:
        if "data" in kwargs and "headers" not in kwargs:
            kwargs["headers"] = {"Content-Type": "text/plain"}
        r = server.post("/api/v1/auth/register", **kwargs)
        assert (r.status_code, r.json()) == (status, {"error": error}), kwargs


def test_password_hash_is_standard_bcrypt_without_truncation(server, admin, db):
    email = new_email("hash")
    six = register(server, email, "123456")
    assert six.status_code == 201
    (stored,) = sql(db, "SELECT password_hash FROM users WHERE email = %s", (email,))[0]
    assert stored.startswith("$2a$12$") and len(stored) == 60
    assert bcrypt.checkpw(b"123456", stored.encode())

    longest = "é" * 36  # 72 bytes of UTF-8
    email72 = new_email("long")
    assert register(server, email72, longest).status_code == 201
    (stored72,) = sql(db, "SELECT password_hash FROM users WHERE email = %s", (email72,))[0]
    assert bcrypt.checkpw(longest.encode(), stored72.encode())
    assert login(server, email72, longest).status_code == 200
    # The 73rd byte counts: a password that only shares the first 72 bytes is wrong.
    assert login(server, email72, longest + "x").status_code == 401


# --- login ----------------------------------------------------------------------------------

def test_login_answer_and_token(server, admin):
    email = new_email("login")
    reg = register(server, email)
    before = int(time.time())
    r = login(server, "  " + email.upper() + "\t", "secret-pw")
    after = int(time.time())
    assert r.status_code == 200, r.text
    pairs = ordered(r.text)
    assert [k for k, _ in pairs] == ["token", "expires_in", "user"]
    assert [k for k, _ in dict(pairs)["user"]] == ["id", "email", "role"]
    body = r.json()
    assert body["expires_in"] == 86400
    assert body["user"] == {"id": reg.json()["user"]["id"], "email": email, "role": "user"}

    token = body["token"]
    header, payload, _ = token.split(".")
    assert header == b64url(b'{"alg":"HS256","typ":"JWT"}')
    keys = [k for k, _ in ordered(unb64url(payload))]
    assert keys == ["iss", "sub", "exp", "iat", "uid", "oid", "email", "role", "jti"]
    claims = jwt.decode(token, JWT_SECRET, algorithms=["HS256"])
    assert claims["iss"] == "kelvra" and claims["oid"] == ""
    assert claims["sub"] == claims["uid"] == body["user"]["id"]
    assert claims["email"] == email and claims["role"] == "user"
    assert before <= claims["iat"] <= after and claims["exp"] == claims["iat"] + 86400
    assert re.fullmatch(r"[0-9a-f]{32}", claims["jti"])


def test_login_refusals(server, admin):
    cases = [
        (dict(data="not json", headers={"Content-Type": "application/json"}), 400,
         {"error": "Invalid request body"}),
        (dict(json={"email": "a@b.cd", "password": ""}), 400,
         {"error": "Email and password are required"}),
        (dict(json={"email": "a@b", "password": "x"}), 400, {"error": "Invalid email format"}),
        (dict(json={"email": admin["email"], "password": "wrong-pw"}), 401,
         {"error": "Invalid credentials", "remaining_attempts": 4}),
    ]
    for kwargs, status, body in cases:
        r = server.post("/api/v1/auth/login", **kwargs)
        assert (r.status_code, r.json()) == (status, body), kwargs
    assert login(server, admin["email"], admin["password"]).status_code == 200


def test_five_wrong_passwords_lock_the_address(server, admin):
    email = new_email("lock")
    register(server, email)
    for remaining in (4, 3, 2, 1):
        r = login(server, email, "wrong-pw")
        assert (r.status_code, r.json()) == (
            401, {"error": "Invalid credentials", "remaining_attempts": remaining})
    r = login(server, email, "wrong-pw")
    assert (r.status_code, r.json()) == (
        429, {"error": "Too many failed attempts", "message": "Account temporarily locked"})
    # Even the right password is refused while the lock lasts, with the time left.
    r = login(server, email, "secret-pw")
    assert r.status_code == 429 and r.json()["error"] == "Too many failed attempts"
    assert LOCKED_FOR.fullmatch(r.json()["message"]), r.json()
    # The address is normalised before it is counted.
    r = login(server, " " + email.upper(), "secret-pw")
    assert r.status_code == 429


def test_unknown_address_is_counted_without_remaining_attempts(server):
    email = new_email("ghost")
    for _ in range(5):
        r = login(server, email, "whatever")
        assert (r.status_code, r.json()) == (401, {"error": "Invalid credentials"})
    r = login(server, email, "whatever")
    assert r.status_code == 429 and LOCKED_FOR.fullmatch(r.json()["message"])


def test_success_clears_the_failures(server, admin):
    email = new_email("clear")
    register(server, email)
    for _ in range(4):
        assert login(server, email, "wrong-pw").status_code == 401
    assert login(server, email, "secret-pw").status_code == 200
    r = login(server, email, "wrong-pw")
    assert r.json() == {"error": "Invalid credentials", "remaining_attempts": 4}


def test_parallel_guesses_cannot_pass_the_lock(server, admin):
    email = new_email("burst")
    register(server, email)
    results = run_parallel(20, lambda i: login(server, email, f"guess-{i}"))
    statuses = sorted(r.status_code for r in results)
    assert statuses == [401] * 4 + [429] * 16, [r.text for r in results]
    remaining = sorted(r.json()["remaining_attempts"] for r in results if r.status_code == 401)
    assert remaining == [1, 2, 3, 4]
    messages = [r.json()["message"] for r in results if r.status_code == 429]
    assert messages.count("Account temporarily locked") == 1
    assert all(LOCKED_FOR.fullmatch(m) for m in messages if m != "Account temporarily locked")


def test_logins_do_not_stall_other_requests(server, admin):
    # More logins at once than the server has reactor threads: if password hashing ran on
    # those threads, every one of them would be busy and the health check would wait.
    count = min(64, 2 * (os.cpu_count() or 2))
    emails = [new_email("storm") for _ in range(count)]
    run_parallel(count, lambda i: register(server, emails[i]))
    latencies = []
    stop = threading.Event()

    def probe():
        while not stop.is_set():
            t = time.monotonic()
            server.request("GET", "/health", timeout=30)
            latencies.append(time.monotonic() - t)

    prober = threading.Thread(target=probe)
    prober.start()
    try:
        results = run_parallel(count, lambda i: login(server, emails[i], "secret-pw"))
    finally:
        stop.set()
        prober.join()
    assert all(r.status_code == 200 for r in results)
    latencies.sort()
    assert len(latencies) >= 5, latencies
    # One login costs about a quarter of a second of hashing; with the hashing elsewhere no
    # health check waits anywhere near that long.
    assert latencies[-1] < 0.5, latencies[-5:]


# --- current user and authentication ----------------------------------------------------

def test_me_by_token_and_by_api_key(server, admin, api_key):
    r = server.get("/api/v1/me", headers=admin["headers"])
    assert r.status_code == 200
    assert r.json() == {"email": admin["email"], "id": admin["id"], "role": "admin"}
    assert [k for k, _ in ordered(r.text)] == ["email", "id", "role"]
    r = server.get("/api/v1/me", headers=api_key["headers"])
    assert r.status_code == 200 and r.text == (
        '{"email":null,"id":"%s","role":""}' % admin["id"])
    # The scheme word is optional.
    assert server.get("/api/v1/me",
                      headers={"Authorization": admin["token"]}).json()["id"] == admin["id"]
    assert server.get("/api/v1/me",
                      headers={"Authorization": api_key["key"]}).json()["id"] == admin["id"]


def test_authentication_refusals(server, admin, api_key, db):
    now = int(time.time())
    hs = {"uid": "u", "email": "e@x.io", "role": "admin", "jti": "t"}

    def forged(alg):
        head = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode())
        body = b64url(json.dumps(hs).encode())
        sig = b64url(hashlib.sha256(b"anything").digest())
        return f"{head}.{body}.{sig}"

    orphan = "kelvra_" + "ab" * 32
    sql(db, "INSERT INTO api_keys (id, key_hash, prefix, name, user_id) "
            "VALUES (gen_random_uuid(), %s, %s, 'orphan', NULL)",
        (hashlib.sha256(orphan.encode()).hexdigest(), orphan[:15]))
    cases = [
        ({}, "Missing Authorization header"),
        ({"Authorization": ""}, "Missing Authorization header"),
        ({"Authorization": "Bearer "},
         "invalid token: token is malformed: token contains an invalid number of segments"),
        ({"Authorization": "bearer " + admin["token"]}, None),  # whole value taken as a token
        (bearer(api_key["key"][:-1]), "Invalid API key format"),
        (bearer(api_key["key"] + "0"), "Invalid API key format"),
        (bearer("kelvra_" + "0" * 64), "Invalid API key"),
        (bearer(api_key["key"].upper().replace("KELVRA_", "kelvra_")), "Invalid API key"),
        (bearer(orphan), "Invalid API key"),
        (bearer(jwt.encode({**hs, "exp": now - 10}, JWT_SECRET, algorithm="HS256")),
         "invalid token: token has invalid claims: token is expired"),
        (bearer(jwt.encode({**hs, "nbf": now + 3600}, JWT_SECRET, algorithm="HS256")),
         "invalid token: token has invalid claims: token is not valid yet"),
        (bearer(jwt.encode(hs, "other-secret", algorithm="HS256")),
         "invalid token: token signature is invalid: signature is invalid"),
        (bearer(forged("RS256")), "invalid token: token is unverifiable: error while executing "
                                  "keyfunc: unexpected signing method: RS256"),
        (bearer(forged("none")), "invalid token: token is unverifiable: error while executing "
                                 "keyfunc: unexpected signing method: none"),
        (bearer(forged("XS256")), "invalid token: token is unverifiable: signing method (alg) "
                                  "is unavailable"),
    ]
    for headers, message in cases:
        r = server.get("/api/v1/me", headers=headers)
        assert r.status_code == 401, (headers, r.text)
        body = r.json()
        assert [k for k, _ in ordered(r.text)] == ["error", "message"]
        assert body["error"] == "Unauthorized"
        if message is not None:
            assert body["message"] == message, headers
        else:
            assert body["message"].startswith("invalid token: token is malformed: "), body


def test_tokens_signed_elsewhere_are_accepted(server):
    claims = {"iss": "someone-else", "aud": ["other"], "uid": "foreign", "email": "f@x.io",
              "role": "user", "jti": "j", "exp": int(time.time()) + 60}
    for alg in ("HS256", "HS384", "HS512"):
        token = jwt.encode(claims, JWT_SECRET, algorithm=alg)
        r = server.get("/api/v1/me", headers=bearer(token))
        assert r.status_code == 200, (alg, r.text)
        assert r.json() == {"email": "f@x.io", "id": "foreign", "role": "user"}
    no_exp = jwt.encode({"uid": "x"}, JWT_SECRET, algorithm="HS256")
    assert server.get("/api/v1/me", headers=bearer(no_exp)).status_code == 200


def test_api_key_use_is_recorded(server, admin, db):
    created = server.post("/api/v1/api-keys", json={"name": "probe"},
                          headers=admin["headers"]).json()
    assert sql(db, "SELECT last_used FROM api_keys WHERE id = %s", (created["id"],)) == [(None,)]
    assert server.get("/api/v1/me", headers=bearer(created["key"])).status_code == 200
    deadline = time.time() + 10
    while time.time() < deadline:
        (used,) = sql(db, "SELECT last_used FROM api_keys WHERE id = %s", (created["id"],))[0]
        if used is not None:
            break
        time.sleep(0.05)
    assert used is not None


def test_burst_of_key_uses_ends_with_the_latest_use_recorded(server, admin, db):
    created = server.post("/api/v1/api-keys", json={"name": "burst"},
                          headers=admin["headers"]).json()
    headers = bearer(created["key"])

    def use():
        with requests.Session() as s:
            for _ in range(20):
                assert s.get(server.url + "/api/v1/me", headers=headers).status_code == 200

    threads = [threading.Thread(target=use) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    (last_request,) = sql(db, "SELECT NOW()")[0]
    assert server.get("/api/v1/me", headers=headers).status_code == 200
    deadline = time.time() + 10
    used = None
    while time.time() < deadline:
        (used,) = sql(db, "SELECT last_used FROM api_keys WHERE id = %s", (created["id"],))[0]
        if used is not None and used >= last_request:
            break
        time.sleep(0.05)
    assert used is not None and used >= last_request


def test_database_outage(start_server):
    dead = f"postgres://kelvra@127.0.0.1:{free_port()}/kelvra?sslmode=disable"
    server = start_server({"DATABASE_URL": dead, "JWT_SECRET": JWT_SECRET})
    r = server.get("/api/v1/me", headers=bearer("kelvra_" + "1" * 64))
    assert (r.status_code, r.json()) == (
        503, {"error": "Service Unavailable", "message": "Database unavailable"})
    # A malformed key is still refused as such, and tokens need no database.
    r = server.get("/api/v1/me", headers=bearer("kelvra_short"))
    assert (r.status_code, r.json()["message"]) == (401, "Invalid API key format")
    token = jwt.encode({"uid": "u", "email": "e@x.io", "role": "user", "jti": "t"},
                       JWT_SECRET, algorithm="HS256")
    assert server.get("/api/v1/me", headers=bearer(token)).status_code == 200
    assert login(server, "a@b.cd", "secret-pw").json() == {"error": "Database error"}
    assert register(server, "a@b.cd", "secret-pw").json() == {"error": "Database error"}


# --- API key management -----------------------------------------------------------------

def test_create_api_key(server, admin, db):
    r = server.post("/api/v1/api-keys", json={"name": "  "}, headers=admin["headers"])
    assert r.status_code == 201, r.text
    body = r.json()
    assert [k for k, _ in ordered(r.text)] == ["id", "key", "message", "name", "prefix"]
    assert body["message"] == "API key created successfully" and body["name"] == "  "
    assert re.fullmatch(r"kelvra_[0-9a-f]{64}", body["key"])
    assert body["prefix"] == body["key"][:15]
    row = sql(db, "SELECT key_hash, prefix, name, user_id::text FROM api_keys WHERE id = %s",
              (body["id"],))
    assert row == [(hashlib.sha256(body["key"].encode()).hexdigest(), body["prefix"], "  ",
                    admin["id"])]
    assert server.get("/api/v1/me", headers=bearer(body["key"])).status_code == 200

    cases = [
        (dict(json={"name": ""}), 400, "Name is required"),
        (dict(json={}), 400, "Name is required"),
        (dict(json={"name": 7}), 400, "Invalid request body"),
        (dict(json={"name": "n" * 256}), 500, "Failed to create API key"),
    ]
    for kwargs, status, error in cases:
        r = server.post("/api/v1/api-keys", headers=admin["headers"], **kwargs)
        assert (r.status_code, r.json()) == (status, {"error": error}), kwargs


def test_listing_is_per_owner_unless_admin(server, admin, member, api_key):
    loner = register(server, new_email("loner")).json()
    r = server.get("/api/v1/api-keys", headers=bearer(loner["token"]))
    assert r.status_code == 200 and r.text == '{"api_keys":[]}'

    ids = []
    for name in ("older", "newer"):
        made = server.post("/api/v1/api-keys", json={"name": name}, headers=member["headers"])
        ids.append(made.json()["id"])
    own = server.get("/api/v1/api-keys", headers=member["headers"]).json()["api_keys"]
    assert [k["id"] for k in own] == ids[::-1]
    assert own[0] == {"created_at": own[0]["created_at"], "id": ids[1], "last_used": None,
                      "name": "newer", "prefix": own[0]["prefix"], "user_id": member["id"]}
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d)",
                        own[0]["created_at"])

    everyone = server.get("/api/v1/api-keys", headers=admin["headers"]).json()["api_keys"]
    owners = {k["user_id"] for k in everyone}
    assert {admin["id"], member["id"]} <= owners
    created = [datetime.fromisoformat(k["created_at"]) for k in everyone]
    assert created == sorted(created, reverse=True)

    # An API-key caller lists as a non-administrator, even for an administrator's key.
    by_key = server.get("/api/v1/api-keys", headers=api_key["headers"]).json()["api_keys"]
    assert by_key and {k["user_id"] for k in by_key} == {admin["id"]}


def test_deleting_keys(server, admin, member, api_key):
    mine = server.post("/api/v1/api-keys", json={"name": "m"},
                       headers=member["headers"]).json()
    theirs = server.post("/api/v1/api-keys", json={"name": "a"},
                         headers=admin["headers"]).json()
    cases = [
        (member, theirs["id"], 403, {"error": "Permission denied"}),
        (member, str(uuid.uuid4()), 404, {"error": "API key not found"}),
        (member, "not-a-uuid", 500, {"error": "Database error"}),
        ({"headers": api_key["headers"]}, mine["id"], 403, {"error": "Permission denied"}),
        (member, mine["id"], 200, {"message": "API key deleted"}),
        (member, mine["id"], 404, {"error": "API key not found"}),
        (admin, theirs["id"], 200, {"message": "API key deleted"}),
    ]
    for caller, key_id, status, body in cases:
        r = server.request("DELETE", "/api/v1/api-keys/" + key_id, headers=caller["headers"])
        assert (r.status_code, r.json()) == (status, body), (key_id, body)
    # A deleted key stops working at once.
    r = server.get("/api/v1/me", headers=bearer(mine["key"]))
    assert (r.status_code, r.json()["message"]) == (401, "Invalid API key")

    other = server.post("/api/v1/api-keys", json={"name": "o"},
                        headers=member["headers"]).json()
    r = server.request("DELETE", "/api/v1/api-keys/" + other["id"], headers=admin["headers"])
    assert r.status_code == 200


# --- default administrator ------------------------------------------------------------------

def test_default_admin(fresh_server):
    server, url, database = fresh_server({"ADMIN_PASSWORD": "admin-pw-123"})
    assert "✓ Default admin user created: admin@kelvra.local" in server.stderr()
    r = login(server, "admin@kelvra.local", "admin-pw-123")
    assert r.status_code == 200 and r.json()["user"]["role"] == "admin"
    assert register(server, new_email()).json()["user"]["role"] == "user"
    server.stop()

    # A second start on a table with rows creates nothing and says nothing about it.
    again, _, _ = fresh_server({"ADMIN_PASSWORD": "admin-pw-123"}, database=database)
    assert "Default admin" not in again.stderr() and "ADMIN_PASSWORD" not in again.stderr()


def test_no_default_admin_without_password(fresh_server):
    server, url, _ = fresh_server()
    assert "ADMIN_PASSWORD" in server.stderr()
    assert "Default admin user created" not in server.stderr()
    assert register(server, new_email()).json()["user"]["role"] == "admin"


def test_default_admin_password_longer_than_bcrypt_takes(fresh_server):
    server, url, _ = fresh_server({"ADMIN_PASSWORD": "x" * 73})
    assert "⚠ Failed to create default admin: " in server.stderr()
    conn = psycopg2.connect(url)
    try:
        assert sql(conn, "SELECT COUNT(*) FROM users") == [(0,)]
    finally:
        conn.close()
