"""Fixtures of the web UI's tests: those of the end-to-end suites (tests/e2e/conftest.py: a
fresh database per file, the real server on it, an administrator), and `browser`, which runs
one scenario of scenarios.js in the system's Chromium."""

import importlib.util
import json
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

UI_TEST_DIR = os.path.dirname(os.path.abspath(__file__))
CHROMIUM = os.environ.get("KELVRA_CHROMIUM", "/usr/bin/chromium")

# Loaded under another name: this module is "conftest" too.
_spec = importlib.util.spec_from_file_location(
    "e2e_conftest", os.path.join(UI_TEST_DIR, "..", "e2e", "conftest.py"))
e2e = importlib.util.module_from_spec(_spec)
sys.modules["e2e_conftest"] = e2e
_spec.loader.exec_module(e2e)

pg_url = e2e.pg_url
database_url = e2e.database_url
start_server = e2e.start_server
server = e2e.server
db = e2e.db
admin = e2e.admin


@pytest.fixture(scope="session")
def node():
    path = shutil.which("node")
    if not path:
        pytest.fail("node is not installed: run scripts/setup")
    if not os.path.exists(CHROMIUM):
        pytest.fail(f"no Chromium at {CHROMIUM}: run scripts/setup")
    with open(os.path.join(UI_TEST_DIR, "package.json"), encoding="utf-8") as f:
        wanted = json.load(f)["dependencies"]
    for name, version in wanted.items():
        try:
            with open(os.path.join(UI_TEST_DIR, "node_modules", name, "package.json"),
                      encoding="utf-8") as f:
                installed = json.load(f)["version"]
        except OSError:
            installed = "missing"
        if installed != version:
            pytest.fail(f"{name} is {installed} in tests/ui (wanted {version}): run `npm ci` "
                        "there (scripts/test does when the lock file changed)")
    return path


@pytest.fixture(scope="session")
def out_dir():
    """Where the screenshots go: KELVRA_UI_OUT (CTest sets a folder of the build tree)."""
    path = os.environ.get("KELVRA_UI_OUT") or tempfile.mkdtemp(prefix="kelvra-ui-")
    os.makedirs(path, exist_ok=True)
    return path


@pytest.fixture(scope="session")
def browser(node, server, out_dir):
    """browser(scenario, **args): what the scenario saw; fails with its error (and the
    browser's) when a step failed or the browser reported an error."""
    def run(scenario, **args):
        args = {"url": server.url, "out": out_dir, **args}
        proc = subprocess.run([node, os.path.join(UI_TEST_DIR, "scenarios.js"), scenario,
                               json.dumps(args)],
                              cwd=UI_TEST_DIR, capture_output=True, text=True, timeout=180)
        assert proc.returncode == 0, f"scenario {scenario} failed:\n{proc.stderr}{proc.stdout}"
        return json.loads(proc.stdout.strip().splitlines()[-1])
    return run
