#!/usr/bin/env python3
"""The status server under slow clients, on 127.0.0.1 only.

Starts the program in service mode (a throw-away data folder, no game folder, no browser),
then holds CONNECTIONS connections that each send a request line and then one header line
every INTERVAL seconds (with --reopen, a new one is opened whenever the server closes one,
as a persistent attacker would). Once all are open (WARMUP seconds at most) it asks
/api/ping and /api/status on fresh connections every 250 ms for SECONDS and times them, and halfway
through starts a second instance with the same port, which must find the first and exit
without taking a port or touching active_port.

  bench/slow_clients.py BINARY [--connections 300] [--interval 5] [--warmup 20] [--seconds 30]
                               [--reopen]

Prints one line per figure: latency medians, 95th percentiles and maxima in ms, failures
(no answer within 5 s), and what the second start did.
"""
import argparse
import http.client
import json
import os
import selectors
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from localapi import token_of  # noqa: E402


def free_port_run(n):
    for base in range(23000, 60000, 17):
        socks = []
        try:
            for p in range(base, base + n):
                s = socket.socket()
                s.bind(("127.0.0.1", p))
                socks.append(s)
            return base
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise SystemExit("no free ports")


# The service's access token (the ping needs none; the status does).
AUTH = {}


def timed_get(port, path, timeout=5.0):
    start = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("GET", path, headers=AUTH)
        r = c.getresponse()
        r.read()
        c.close()
        if r.status != 200:
            return None
    except OSError as e:
        if os.environ.get("SLOW_CLIENTS_DEBUG"):
            print(f"  {path}: {type(e).__name__} {e} after {(time.perf_counter() - start) * 1000:.0f} ms")
        return None
    return (time.perf_counter() - start) * 1000.0


class SlowClients:
    """CONNECTIONS sockets trickling one header line each per INTERVAL.

    Each connect waits until the server has taken the connection (a full listen backlog
    drops the SYN, and the connect retries), so that every one of them is really held.
    """

    def __init__(self, port, count, interval, reopen):
        self.port, self.count, self.interval, self.reopen = port, count, interval, reopen
        self.sel = selectors.DefaultSelector()
        self.stop = threading.Event()
        self.opened = 0
        self.closed_by_server = 0
        self.to_open = count
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open_one(self):
        s = socket.socket()
        s.settimeout(10.0)
        try:
            s.connect(("127.0.0.1", self.port))
            s.send(b"GET / HTTP/1.1\r\n")
        except OSError:
            s.close()
            return
        s.setblocking(False)
        self.sel.register(s, selectors.EVENT_READ, {"next": time.monotonic() + self.interval, "line": 1})
        self.opened += 1

    def run(self):
        while not self.stop.is_set():
            if self.to_open > 0:
                self.to_open -= 1
                self.open_one()
            now = time.monotonic()
            for key in list(self.sel.get_map().values()):
                st = key.data
                if now >= st["next"]:
                    try:
                        key.fileobj.send(b"X-Slow: %d\r\n" % st["line"])
                    except OSError:
                        pass
                    st["line"] += 1
                    st["next"] = now + self.interval
            for key, _ in self.sel.select(timeout=0 if self.to_open > 0 else 0.05):
                try:
                    data = key.fileobj.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(key.fileobj)
                    key.fileobj.close()
                    self.closed_by_server += 1
                    if self.reopen:
                        self.to_open += 1
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()


def summary(name, values, attempts):
    ok = [v for v in values if v is not None]
    failed = attempts - len(ok)
    if not ok:
        return f"{name}: {attempts} requests, all failed"
    ok.sort()
    p95 = ok[min(len(ok) - 1, int(len(ok) * 0.95))]
    return (f"{name}: {attempts} requests, {failed} failed; median {statistics.median(ok):.2f} ms, "
            f"p95 {p95:.2f} ms, max {ok[-1]:.2f} ms")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("--connections", type=int, default=300)
    ap.add_argument("--interval", type=float, default=5.0)
    ap.add_argument("--seconds", type=float, default=30.0)
    # A short listen backlog lets the attack's connections in only slowly: measuring starts
    # once they are all in (or after this long at most).
    ap.add_argument("--warmup", type=float, default=60.0)
    ap.add_argument("--reopen", action="store_true")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="slow-clients-")
    data = os.path.join(tmp, "data")
    os.makedirs(data)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"customWowPath": os.path.join(tmp, "nogame"), "apiUrl": "http://127.0.0.1:9"}, f)
    env = dict(os.environ, GRIMTALLY_DATA_DIR=data)
    port = free_port_run(12)
    first = subprocess.Popen([args.binary, "--no-browser", f"--port={port}"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    active = os.path.join(data, "active_port")
    try:
        for _ in range(500):
            if timed_get(port, "/api/ping", 0.5) is not None:
                break
            time.sleep(0.01)
        token = token_of(data, "")
        if token:
            AUTH["Authorization"] = "Bearer " + token
        baseline = [timed_get(port, p) for p in ("/api/ping", "/api/status") * 10]

        attack = SlowClients(port, args.connections, args.interval, args.reopen)
        attack.thread.start()
        waited = time.monotonic()
        while attack.opened < args.connections and time.monotonic() - waited < args.warmup:
            time.sleep(0.1)
        warmup = time.monotonic() - waited
        pings, statuses = [], []
        second_line = "second start: not tried"
        second = None
        started = time.monotonic()
        while time.monotonic() - started < args.seconds:
            pings.append(timed_get(port, "/api/ping"))
            statuses.append(timed_get(port, "/api/status"))
            if args.verbose:
                print(f"  t={time.monotonic() - started:5.1f}s ping {pings[-1]} status {statuses[-1]}")
            if second is None and time.monotonic() - started > args.seconds / 2:
                second = subprocess.Popen([args.binary, "--no-browser", f"--port={port}"], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    code = second.wait(timeout=15)
                    second_line = f"second start: exited {code}"
                except subprocess.TimeoutExpired:
                    second_line = "second start: still running after 15 s (it took a port of its own)"
                with open(active) as f:
                    recorded = f.read()
                second_line += f"; active_port {'kept' if recorded == str(port) else 'now ' + recorded}"
            time.sleep(0.25)
        attack.stop.set()
        attack.thread.join()
        if second is not None and second.poll() is None:
            second.terminate()
            second.wait()
            second_line += ("; after the second one stopped active_port is "
                            + ("gone" if not os.path.exists(active) else "kept"))
    finally:
        first.terminate()
        first.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    print(f"binary: {args.binary}")
    print(summary("before the attack, ping and status", baseline, len(baseline)))
    print(f"attack: {args.connections} connections, a header line every {args.interval:g} s, "
          f"{warmup:.1f} s to open them all, then {args.seconds:g} s measured{', reopened when closed' if args.reopen else ''}; {attack.opened} opened, {attack.closed_by_server} closed by the server")
    print(summary("during, /api/ping", pings, len(pings)))
    print(summary("during, /api/status", statuses, len(statuses)))
    print(second_line)


if __name__ == "__main__":
    sys.exit(main())
