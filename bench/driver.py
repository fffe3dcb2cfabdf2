"""Benchmark driver: a throwaway PostgreSQL, a Release server with its request log written
to a file, then the scenarios of bench/scenarios/*.py, and one table of results.

A scenario module defines SCENARIOS = {"name": function(ctx) -> list of result rows}; a row
is (scenario, measure, value, note)."""

import glob
import importlib.util
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KELVRA_BENCH_BUILD") or os.path.join(ROOT, "build-bench")
PG_DIR = os.environ.get("KELVRA_BENCH_PG_DIR") or os.path.join(ROOT, ".local", "bench-pg")
PG_PORT = os.environ.get("KELVRA_BENCH_PG_PORT", "55460")
OUT = os.environ.get("KELVRA_BENCH_OUT") or os.path.join(ROOT, "bench", "out")
# Length of every timed run; a smaller value gives a quick smoke run of all scenarios.
SECONDS = int(os.environ.get("KELVRA_BENCH_SECONDS", "10"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def parse_latency(text):
    m = re.match(r"([\d.]+)(us|ms|s)", text)
    value, unit = float(m.group(1)), m.group(2)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]


class PeakRss:
    def __init__(self, pid):
        self.pid = pid
        self.kb = 0
        self._stop = threading.Event()

    def _run(self):
        while not self._stop.is_set():
            self.kb = max(self.kb, rss_kb(self.pid))
            self._stop.wait(0.05)

    def __enter__(self):
        self.kb = rss_kb(self.pid)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self.kb = max(self.kb, rss_kb(self.pid))
        return False


class Context:
    def __init__(self):
        self.log = print
        self.results = []
        self._api_key = None
        self._token = None
        self._once = {}
        self.seconds = SECONDS
        self.out = OUT

    # --- processes
    def start_postgres(self):
        subprocess.run([os.path.join(ROOT, "scripts", "pg"), "stop", PG_DIR], check=False,
                       capture_output=True)
        shutil.rmtree(PG_DIR, ignore_errors=True)
        self.pg_url = subprocess.run([os.path.join(ROOT, "scripts", "pg"), "start", PG_DIR, PG_PORT],
                                     check=True, capture_output=True, text=True).stdout.strip()

    def stop_postgres(self):
        subprocess.run([os.path.join(ROOT, "scripts", "pg"), "stop", PG_DIR], check=False)

    def start_server(self):
        os.makedirs(OUT, exist_ok=True)
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        env = dict(os.environ, DATABASE_URL=self.pg_url, PORT=str(self.port),
                   JWT_SECRET="bench-secret-" + uuid.uuid4().hex)
        self.server_log = open(os.path.join(OUT, "server-requests.log"), "w")
        self.server_err = open(os.path.join(OUT, "server-stderr.log"), "w")
        self.server = subprocess.Popen([os.path.join(BUILD, "kelvra-server")], env=env,
                                       stdout=self.server_log, stderr=self.server_err)
        for _ in range(300):
            try:
                urllib.request.urlopen(self.url + "/health", timeout=1)
                return
            except OSError:
                time.sleep(0.05)
        raise SystemExit("bench: the server did not start; see bench/out/server-stderr.log")

    def stop_server(self):
        self.server.send_signal(signal.SIGTERM)
        self.server.wait(timeout=60)

    # --- HTTP helpers
    def request(self, method, path, body=None, headers=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.url + path, data=data, method=method,
                                     headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def token(self):
        if self._token is None:
            email = f"bench-{uuid.uuid4().hex[:8]}@example.com"
            status, body = self.request("POST", "/api/v1/auth/register",
                                        {"email": email, "password": "bench-password"})
            assert status == 201, body
            self._token = json.loads(body)["token"]
            self.email = email
        return self._token

    def api_key(self):
        if self._api_key is None:
            status, body = self.request("POST", "/api/v1/api-keys", {"name": "bench"},
                                        {"Authorization": "Bearer " + self.token()})
            assert status == 201, body
            self._api_key = json.loads(body)["key"]
        return self._api_key

    def psql(self, statement):
        bindir = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]
        return subprocess.run([os.path.join(bindir, "psql"), self.pg_url, "-qtAX", "-c", statement],
                              check=True, capture_output=True, text=True).stdout

    # --- load
    def wrk_start(self, url, threads=4, connections=64, seconds=None, script=None, headers=None,
                  env=None, timeout=None):
        """Starts wrk without waiting for it; wrk_wait() gives its figures."""
        seconds = self.seconds if seconds is None else seconds
        cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency"]
        if timeout:
            cmd += ["--timeout", f"{timeout}s"]
        for k, v in (headers or {}).items():
            cmd += ["-H", f"{k}: {v}"]
        if script:
            cmd += ["-s", os.path.join(ROOT, "bench", script)]
        cmd.append(url)
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, **(env or {})))

    def wrk_wait(self, proc):
        out, err = proc.communicate()
        if proc.returncode != 0:
            raise RuntimeError(f"wrk failed ({proc.returncode}): {err}{out}")
        rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        requests = int(re.search(r"(\d+) requests in", out).group(1))
        lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)\s*$", out, re.M))
        errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        socket_errors = re.search(r"Socket errors: (.*)$", out, re.M)
        # wrk leaves the distribution empty when too few requests finished
        p50, p99 = (parse_latency(lat[q]) if q in lat else float("nan") for q in ("50", "99"))
        return {"rps": rps, "p50_ms": p50, "p99_ms": p99,
                "non2xx": int(errors.group(1)) if errors else 0, "requests": requests,
                "socket_errors": socket_errors.group(1) if socket_errors else "", "raw": out}

    def wrk(self, url, threads=4, connections=64, seconds=None, script=None, headers=None,
            env=None, timeout=None):
        return self.wrk_wait(self.wrk_start(url, threads, connections, seconds, script, headers,
                                            env, timeout))

    def baseline(self, program, args):
        """Runs one of the bench/*.cpp programs; they print their figures as one JSON line."""
        out = subprocess.run([os.path.join(BUILD, "bench", program), *map(str, args)],
                             check=True, capture_output=True, text=True).stdout
        return json.loads(out.strip().splitlines()[-1])

    def once(self, key, fn):
        """fn() the first time `key` is asked for in this run, its result every later time."""
        if key not in self._once:
            self._once[key] = fn()
        return self._once[key]

    def wait_idle(self, limit=120):
        """Waits until the server uses under 10% of a core (work that a load generator
        abandoned at its deadline, such as queued logins, has drained)."""
        deadline = time.time() + limit
        last = self.cpu_seconds()
        while time.time() < deadline:
            time.sleep(0.5)
            now = self.cpu_seconds()
            if now - last < 0.05:
                return
            last = now

    def forget(self, key):
        """The next once(key, ...) runs its function again (its data has been changed)."""
        self._once.pop(key, None)

    def peak_rss(self):
        """A context manager sampling the server's resident memory every 50 ms; its `kb`
        attribute holds the peak once the block has ended."""
        return PeakRss(self.server.pid)

    def rss_kb(self):
        return rss_kb(self.server.pid)

    def cpu_seconds(self):
        return cpu_seconds(self.server.pid)

    def add(self, scenario, measure, value, note=""):
        self.results.append((scenario, measure, value, note))
        self.log(f"  {scenario:16} {measure:34} {value}  {note}")


def load_scenarios():
    """Every module's SCENARIOS, and the names in their NAMED_ONLY sets: scenarios that run
    only when named (too long for the run of every scenario)."""
    scenarios, named_only = {}, set()
    for path in sorted(glob.glob(os.path.join(ROOT, "bench", "scenarios", "*.py"))):
        loader_spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        module = importlib.util.module_from_spec(loader_spec)
        loader_spec.loader.exec_module(module)
        scenarios.update(module.SCENARIOS)
        named_only.update(getattr(module, "NAMED_ONLY", ()))
    return scenarios, named_only


def main(names):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    scenarios, named_only = load_scenarios()
    unknown = [n for n in names if n not in scenarios]
    if unknown:
        raise SystemExit(f"bench: unknown scenario(s) {unknown}; known: {sorted(scenarios)}")
    ctx = Context()
    print("bench: starting PostgreSQL and the server")
    ctx.start_postgres()
    ctx.start_server()
    try:
        for name in names or [n for n in scenarios if n not in named_only]:
            print(f"bench: scenario {name}")
            scenarios[name](ctx)
    finally:
        ctx.stop_server()
        ctx.stop_postgres()
    print()
    print(f"{'scenario':16} | {'measure':34} | {'value':>14} | note")
    print("-" * 90)
    for scenario, measure, value, note in ctx.results:
        shown = f"{value:,.2f}" if isinstance(value, float) else str(value)
        print(f"{scenario:16} | {measure:34} | {shown:>14} | {note}")


if __name__ == "__main__":
    main(sys.argv[1:])
