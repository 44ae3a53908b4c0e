#!/usr/bin/env python3
"""The status server under clients that ask for a large status and never read it, 127.0.0.1 only.

Starts the stand-in sync service and the program in service mode on a game folder holding one
crafted file with GUILDS guilds (each a partition of one match row, so the status document
lists every guild twice and grows to megabytes), waits for the first sync, then opens
CONNECTIONS connections that each send GET /api/status (with the data folder's access token,
when the program keeps one) and never read a byte. For SECONDS it asks /api/ping on a fresh
connection every 250 ms, samples the program's resident size, and halfway through rewrites one
guild's row in the file and times how long the stand-in takes to receive the upload.

  bench/slow_readers.py BINDIR [--guilds 20000] [--connections 500] [--seconds 30]
                               [--nofile N]

BINDIR holds grimtally-autosync and grimtally-standin. With --nofile the program runs under
`prlimit --nofile=N:N` (soft and hard limit N). Prints one line per figure.
"""
import argparse
import http.client
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import gen_savedvariables as gen  # noqa: E402
from localapi import free_port, token_of  # noqa: E402


def write_game_file(path, guilds, changed=None):
    """One match row per guild; `changed` names the guild whose row differs this time."""
    g = gen.Gen(random.Random(1))
    w = gen.Writer("classic", random.Random(2))
    by_guild = {}
    for i in range(guilds):
        names = [g.name() for _ in range(2)]
        row = g.friendly_row(names[0], True, names)
        row["ev"] = []
        if i == changed:
            row["kb"] = row.get("kb", 0) + 1
        by_guild["Guild %05d" % i] = {"homeFaction": "Horde", "records": {names[0]: [row]}}
    text = "\nGrimtallyDB = " + w.text({"byGuild": by_guild, "version": "2.4.1"}, 0) + "\n"
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def get(port, path, token, timeout=5.0):
    """(milliseconds, body) of a 200 answer on a fresh connection; None otherwise."""
    start = time.perf_counter()
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        c.request("GET", path, headers={"Authorization": "Bearer " + token} if token else {})
        r = c.getresponse()
        body = r.read()
        c.close()
        if r.status != 200:
            return None
    except OSError as e:
        if os.environ.get("SLOW_READERS_DEBUG"):
            print("  %s: %s after %.0f ms" % (path, e, (time.perf_counter() - start) * 1000))
        return None
    return (time.perf_counter() - start) * 1000.0, body


def rss_kb(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def standin_requests(url):
    with http_get(url + "/_standin/requests") as r:
        return len(json.load(r))


def http_get(url):
    import urllib.request
    return urllib.request.urlopen(url, timeout=30)


def summary(values):
    ok = sorted(v for v in values if v is not None)
    failed = len(values) - len(ok)
    if not ok:
        return "%d asked, all failed" % len(values)
    return "%d asked, %d failed; median %.2f ms, max %.2f ms" % (
        len(values), failed, statistics.median(ok), ok[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bindir")
    ap.add_argument("--guilds", type=int, default=20000)
    ap.add_argument("--connections", type=int, default=500)
    ap.add_argument("--seconds", type=float, default=30.0)
    ap.add_argument("--nofile", type=int, default=0)
    args = ap.parse_args()
    exe = os.path.join(args.bindir, "grimtally-autosync")

    work = tempfile.mkdtemp(prefix="slow-readers-")
    procs = []
    try:
        standin = subprocess.Popen([os.path.join(args.bindir, "grimtally-standin")],
                                   stdout=subprocess.PIPE, text=True)
        procs.append(standin)
        line = standin.stdout.readline().strip()
        api = "http://127.0.0.1:" + line.rsplit(":", 1)[1]

        saved = os.path.join(work, "game", "_forever_", "WTF", "Account", "A", "SavedVariables")
        os.makedirs(saved)
        lua = os.path.join(saved, "Grimtally.lua")
        write_game_file(lua, args.guilds)
        data = os.path.join(work, "data")
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"apiUrl": api, "customWowPath": os.path.join(work, "game", "_forever_")}, f)
        port = free_port()
        cmd = [exe, "--no-browser", "--port=%d" % port]
        if args.nofile:
            cmd = ["prlimit", "--nofile=%d:%d" % (args.nofile, args.nofile)] + cmd
        svc = subprocess.Popen(cmd, env=dict(os.environ, GRIMTALLY_DATA_DIR=data),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(svc)
        pid = svc.pid  # prlimit execs the program in its own process

        token = ""
        size = 0
        until = time.monotonic() + 300
        while time.monotonic() < until:
            token = token_of(data, "")
            got = get(port, "/api/status", token, 10)
            if got:
                st = json.loads(got[1])
                if st.get("lastSyncAt", 0) > 0 and st.get("state") == "watching":
                    size = len(got[1])
                    break
            time.sleep(0.5)
        else:
            raise SystemExit("the first sync did not finish")
        # The first sync's bodies would make every later look at the stand-in's log slow.
        import urllib.request
        urllib.request.urlopen(urllib.request.Request(api + "/_standin/reset", data=b""),
                               timeout=30).read()
        baseline_rss = rss_kb(pid)
        baseline = [get(port, "/api/ping", token) for _ in range(10)]

        conns = []
        request = ("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % port
                   + ("Authorization: Bearer %s\r\n" % token if token else "") + "\r\n").encode()
        for _ in range(args.connections):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", port))
                s.send(request)
                conns.append(s)
            except OSError:
                s.close()

        pings, peak_rss, upload = [], baseline_rss, None
        saved_at = None
        before = standin_requests(api)
        started = time.monotonic()
        while time.monotonic() - started < args.seconds:
            got = get(port, "/api/ping", token)
            pings.append(got[0] if got else None)
            peak_rss = max(peak_rss, rss_kb(pid))
            now = time.monotonic()
            if saved_at is None and now - started > args.seconds / 2:
                write_game_file(lua, args.guilds, changed=7)
                saved_at = time.monotonic()
            if saved_at is not None and upload is None and standin_requests(api) > before:
                upload = time.monotonic() - saved_at
            time.sleep(0.25)
        for s in conns:
            s.close()

        print("binary: %s%s" % (exe, " under prlimit --nofile=%d" % args.nofile if args.nofile else ""))
        print("status document: %d bytes (%d guilds)" % (size, args.guilds))
        print("before the flood: resident %d kB; ping %s" % (baseline_rss, summary(
            [b[0] if b else None for b in baseline])))
        print("flood: %d of %d connections sent GET /api/status and never read" % (
            len(conns), args.connections))
        print("during: peak resident %d kB; ping %s" % (peak_rss, summary(pings)))
        print("save to upload during the flood: %s" % (
            "%.2f s" % upload if upload is not None else "none within %.0f s" % (args.seconds / 2)))
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
