"""The web UI's files as the real server sends them: the page at every path under /ui/, every
file it loads (and those load) with its type, cache headers, ETag and gzip form, and nothing
outside /ui changed."""

import gzip
import re

import pytest
import requests

PLAIN = {"Accept-Encoding": "identity"}
TYPES = {".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
         ".svg": "image/svg+xml"}
FOREVER = "public, max-age=31536000, immutable"


def references(text):
    return re.findall(r"""(?:src|href)=["'](/ui/[^"']+)["']|from\s*["'](/ui/[^"']+)["']""", text)


def referenced_files(server):
    """Every file the page loads, directly or through another file."""
    page = server.get("/ui/", headers=PLAIN).text
    todo = [a or b for a, b in references(page)]
    seen = []
    while todo:
        path = todo.pop()
        if path in seen:
            continue
        seen.append(path)
        r = server.get(path, headers=PLAIN)
        assert r.status_code == 200, path
        if path.endswith((".js", ".css")):
            todo.extend(a or b for a, b in references(r.text))
    return sorted(seen)


def raw_get(server, path, headers):
    """The answer's body as sent, without undoing its Content-Encoding."""
    r = requests.get(server.url + path, headers=headers, stream=True, timeout=30)
    return r, r.raw.read(decode_content=False)


def test_the_mount_redirects_to_its_slash(server):
    for path, location in (("/ui", "/ui/"), ("/ui?service=api", "/ui/?service=api")):
        r = server.get(path, allow_redirects=False)
        assert r.status_code == 301 and r.headers["Location"] == location


@pytest.mark.parametrize("path", ["/ui/", "/ui/login", "/ui/traces/4bf92f35?from=1h",
                                  "/ui/logs", "/ui/keys/"])
def test_every_path_below_answers_the_page(server, path):
    r = server.get(path, headers=PLAIN)
    assert r.status_code == 200
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Cache-Control"] == "no-cache"
    assert r.text.startswith("<!doctype html>") and '<div id="app">' in r.text
    # The security headers reach the page like every answer.
    assert "script-src 'self'" in r.headers["Content-Security-Policy"]
    assert r.headers["X-Frame-Options"] == "DENY"
    again = server.get(path, headers={**PLAIN, "If-None-Match": r.headers["ETag"]})
    assert again.status_code == 304 and again.content == b""


def test_the_page_carries_no_inline_script_or_style(server):
    page = server.get("/ui/", headers=PLAIN).text
    scripts = re.findall(r"<script\b[^>]*>", page)
    assert scripts and all("src=" in s for s in scripts)
    assert "<style" not in page and "style=" not in page


def test_every_file_the_page_loads_is_typed_tagged_and_cached_for_good(server):
    files = referenced_files(server)
    assert any(f.endswith(".js") for f in files) and any(f.endswith(".css") for f in files)
    for path in files:
        assert re.search(r"\.[0-9a-f]{10}\.[a-z]+$", path), f"{path} has no content hash"
        r = server.get(path, headers=PLAIN)
        extension = path[path.rindex("."):]
        assert r.headers["Content-Type"] == TYPES[extension], path
        assert r.headers["Cache-Control"] == FOREVER, path
        assert "Content-Encoding" not in r.headers, path
        etag = r.headers["ETag"]
        assert re.fullmatch(r'"[0-9a-f]{16}"', etag), path
        assert server.get(path, headers={**PLAIN, "If-None-Match": etag}).status_code == 304

        head = server.request("HEAD", path, headers=PLAIN)
        assert head.status_code == 200 and head.content == b""
        assert head.headers["Content-Length"] == str(len(r.content))


def test_text_files_go_gzip_compressed_when_accepted(server):
    compressed = 0
    for path in referenced_files(server) + ["/ui/"]:
        plain = server.get(path, headers=PLAIN).content
        r, body = raw_get(server, path, {"Accept-Encoding": "gzip, deflate"})
        assert "Accept-Encoding" in r.headers["Vary"], path
        if r.headers.get("Content-Encoding") == "gzip":
            compressed += 1
            assert gzip.decompress(body) == plain, path
            assert len(body) < len(plain), path
            assert r.headers["ETag"] != server.get(path, headers=PLAIN).headers["ETag"]
        else:
            assert body == plain, path
        refused, body = raw_get(server, path, {"Accept-Encoding": "gzip;q=0, br"})
        assert "Content-Encoding" not in refused.headers and body == plain, path
    assert compressed >= 3


@pytest.mark.parametrize("method,path", [
    ("GET", "/"), ("GET", "/nope"), ("GET", "/uix"), ("GET", "/ui.html"),
    ("GET", "/ui/assets/src/main.0000000000.js"), ("POST", "/ui/"), ("DELETE", "/ui/keys"),
])
def test_other_paths_answer_as_before(server, method, path):
    r = server.request(method, path, headers=PLAIN)
    assert r.status_code == 404
    assert r.text == f"Cannot {method} {path}"


def test_the_api_stays_behind_its_authentication(server):
    r = server.get("/api/v1/services")
    assert r.status_code == 401 and r.json()["error"] == "Unauthorized"
