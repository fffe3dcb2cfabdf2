"""Scenario health: GET /health against nginx serving a static file of the same size, and
the server's resident memory idle and with 10,000 idle keep-alive connections."""

import os
import selectors
import socket
import subprocess
import tempfile
import time
import urllib.request

NGINX_CONF = """
daemon off;
worker_processes auto;
error_log {dir}/error.log;
pid {dir}/nginx.pid;
user root;
events {{ worker_connections 4096; }}
http {{
    access_log {dir}/access.log;
    keepalive_requests 100000000;
    default_type application/json;
    server {{
        listen 127.0.0.1:{port};
        location = /health {{ alias {dir}/health.json; }}
    }}
}}
"""


def start_nginx(body):
    d = tempfile.mkdtemp(prefix="kelvra-nginx-")
    with open(os.path.join(d, "health.json"), "wb") as f:
        f.write(body)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=d, port=port))
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", d], stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1)
            return proc, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not start")


def open_idle_connections(port, count):
    conns = []
    request = b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n"
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(request)
        conns.append(s)
    for s in conns:
        s.recv(4096)
    return conns


def health(ctx):
    body = urllib.request.urlopen(ctx.url + "/health").read()
    nginx, nginx_port = start_nginx(body)
    try:
        ours = ctx.wrk(ctx.url + "/health")
        theirs = ctx.wrk(f"http://127.0.0.1:{nginx_port}/health")
    finally:
        nginx.terminate()
        nginx.wait()
    ctx.add("health", "kelvra requests/s", ours["rps"], f"p99 {ours['p99_ms']:.2f} ms")
    ctx.add("health", "nginx requests/s", theirs["rps"], f"p99 {theirs['p99_ms']:.2f} ms")
    ctx.add("health", "ratio kelvra/nginx", round(ours["rps"] / theirs["rps"], 3), "target >= 0.8")

    time.sleep(2)
    idle = ctx.rss_kb()
    conns = open_idle_connections(ctx.port, 10000)
    time.sleep(1)
    loaded = ctx.rss_kb()
    for s in conns:
        s.close()
    ctx.add("health", "RSS idle (MB)", round(idle / 1024, 1), "target < 30")
    ctx.add("health", "RSS +10k idle conns (MB)", round((loaded - idle) / 1024, 1), "target < 60")


SCENARIOS = {"health": health}
