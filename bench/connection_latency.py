#!/usr/bin/env python3
"""Request latency of the loopback servers on reused connections and under a burst, 127.0.0.1 only.

  bench/connection_latency.py service BINARY   # the program in service mode: /api/ping, /api/status
  bench/connection_latency.py standin BINARY   # the stand-in service: POST /api/sync

Figures, in ms:
  reused: requests 2 to 12 on one kept-alive connection (a reply held back by Nagle's
          algorithm waits for the client's delayed acknowledgement, about 40 ms), against
          one request on a fresh connection each; medians over ROUNDS rounds.
  burst:  BURST connections opened at once, each asking once (service only): median, p99,
          max, and how many got no answer within 10 s. A short listen backlog drops the
          burst's SYNs and their clients retry after a second or more.
"""
import argparse
import http.client
import json
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from localapi import free_port, token_of  # noqa: E402


def wait_answering(port, path, method="GET", body=None):
    for _ in range(500):
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=0.5)
            c.request(method, path, body=body)
            c.getresponse().read()
            c.close()
            return
        except OSError:
            time.sleep(0.01)
    raise SystemExit("the server does not answer")


# The service's access token, sent with every request (the ping needs none; the status does).
AUTH = {}


def reused(port, method, path, body, n=12):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    times = []
    for _ in range(n):
        t = time.perf_counter()
        c.request(method, path, body=body, headers={"Content-Type": "application/json", **AUTH})
        c.getresponse().read()
        times.append((time.perf_counter() - t) * 1000)
    c.close()
    return times[1:]


def fresh(port, method, path, body, n=11):
    times = []
    for _ in range(n):
        t = time.perf_counter()
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        c.request(method, path, body=body, headers={"Content-Type": "application/json", **AUTH})
        c.getresponse().read()
        c.close()
        times.append((time.perf_counter() - t) * 1000)
    return times


def burst(port, count):
    results = [None] * count
    go = threading.Event()

    def one(i):
        go.wait()
        t = time.perf_counter()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.settimeout(10)
            s.sendall(b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % port)
            got = b""
            while True:
                d = s.recv(4096)
                if not d:
                    break
                got += d
            s.close()
            if got.startswith(b"HTTP/1.1 200"):
                results[i] = (time.perf_counter() - t) * 1000
        except OSError:
            pass

    threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    go.set()
    for t in threads:
        t.join()
    return results


def main():
    # The burst needs a descriptor per connection.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, 4096), hard), hard))
    ap = argparse.ArgumentParser()
    ap.add_argument("kind", choices=["service", "standin"])
    ap.add_argument("binary")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--burst", type=int, default=1000)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="latency-")
    try:
        if args.kind == "service":
            data = os.path.join(tmp, "data")
            os.makedirs(data)
            with open(os.path.join(data, "config.json"), "w") as f:
                json.dump({"customWowPath": os.path.join(tmp, "nogame")}, f)
            port = free_port()
            proc = subprocess.Popen([args.binary, "--no-browser", f"--port={port}"],
                                    env=dict(os.environ, GRIMTALLY_DATA_DIR=data),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            asks = [("GET", "/api/ping", None), ("GET", "/api/status", None)]
        else:
            proc = subprocess.Popen([args.binary], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
            port = int(proc.stdout.readline().rsplit(":", 1)[1])
            body = json.dumps({"guild": "Bench", "faction": "A", "matches": []})
            asks = [("POST", "/api/sync", body)]
        wait_answering(port, asks[0][1], asks[0][0], asks[0][2])
        token = token_of(data, "") if args.kind == "service" else ""
        if token:
            AUTH["Authorization"] = "Bearer " + token
        print(f"binary: {args.binary}")
        for method, path, body in asks:
            r, f = [], []
            for _ in range(args.rounds):  # alternated, so noise falls on both alike
                r.extend(reused(port, method, path, body))
                f.extend(fresh(port, method, path, body))
            print(f"{method} {path}: reused connection median {statistics.median(r):.2f} ms "
                  f"(max {max(r):.2f}), fresh connection median {statistics.median(f):.2f} ms")
        if args.kind == "service":
            got = burst(port, args.burst)
            ok = sorted(v for v in got if v is not None)
            p99 = ok[min(len(ok) - 1, int(len(ok) * 0.99))] if ok else float("nan")
            print(f"burst of {args.burst}: median {statistics.median(ok):.1f} ms, p99 {p99:.1f} ms, "
                  f"max {ok[-1]:.1f} ms, {args.burst - len(ok)} without an answer")
        proc.terminate()
        proc.wait()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
