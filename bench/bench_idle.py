#!/usr/bin/env python3
"""The background service while nothing happens and when the game saves, one build beside
another in the same run.

  bench_idle.py [--build DIR] [--before DIR] [--size-mb 100] [--idle-minutes 10]
                [--saves 10] [--rounds 1] [--desktop]

Per round, every build runs as a service (--background, 5 s poll) at the same time, each
against its own stand-in service, all watching one generated SavedVariables file:

1. Sync and rest: the service starts on an empty data directory, uploads the whole file,
   then idles for --idle-minutes. Every 5 s the script samples the process's resident
   memory (VmRSS) and its own CPU time (user + system of all its threads, from /proc).
   Reported: CPU as a share of one core, the median of the one-minute windows from the
   first idle minute on, and over the whole rest; resident memory one minute after the
   upload, and its lowest and highest value from then on (flat means the two are close).
2. Pickup: --saves saves written the way the game writes, alternating a temporary file
   renamed over the old one and an in-place rewrite; each changes one profile's value, at
   a random point of the poll interval. Reported: the median and highest time from the
   rename (or the end of the rewrite) to the first upload request the stand-in receives.

With --desktop the services run on a private session bus with a notification-area host and a
notification server (tests/tray/sni_host.py), so a build with the icon shows it; without, a
Linux build finds no session bus and runs without one.

targets: idle CPU <= 0.1 % of one core; RSS one idle minute after a 100 MB sync <= 20 MB and
flat over ten minutes; save to first upload request <= 2 s.
"""
import argparse
import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from localapi import call, free_port, token_of  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLK_TCK = os.sysconf("SC_CLK_TCK")
DESKTOP_BUS = None  # the session bus address of --desktop


def http(url, data=None, timeout=30):
    req = urllib.request.Request(url, data=data, method="POST" if data is not None else "GET")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.read()


class Standin:
    def __init__(self, exe, work):
        self.out = open(os.path.join(work, "standin.out"), "w+")
        self.proc = subprocess.Popen([exe], stdout=self.out, stderr=subprocess.DEVNULL)
        for _ in range(200):
            self.out.seek(0)
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", self.out.read())
            if m:
                self.api = "http://127.0.0.1:" + m.group(1)
                break
            time.sleep(0.05)
        else:
            sys.exit("bench_idle: the stand-in did not start")
        # Its request times count from its own start on the monotonic clock; one probe
        # request ties them to this script's clock within a millisecond or so.
        t1 = time.monotonic()
        try:
            http(self.api + "/api/sync", data=b"")
        except Exception:
            pass  # refused as a bad request, but recorded with its time
        t2 = time.monotonic()
        self.offset = (t1 + t2) / 2 - self.requests()[-1]["atMs"] / 1000
        self.reset()

    def requests(self):
        return json.loads(http(self.api + "/_standin/requests"))

    def first_request_at(self):
        reqs = self.requests()
        return self.offset + reqs[0]["atMs"] / 1000 if reqs else None

    def reset(self):
        http(self.api + "/_standin/reset", data=b"")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Service:
    def __init__(self, label, bindir, work, game, standin):
        self.label, self.standin = label, standin
        self.data = os.path.join(work, "data")
        os.makedirs(self.data)
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"apiUrl": standin.api, "customWowPath": game, "pollIntervalSec": 5}, f)
        env = dict(os.environ, GRIMTALLY_DATA_DIR=self.data)
        if DESKTOP_BUS:
            env["DBUS_SESSION_BUS_ADDRESS"] = DESKTOP_BUS
        else:
            env.pop("DBUS_SESSION_BUS_ADDRESS", None)
            env.pop("XDG_RUNTIME_DIR", None)
        self.proc = subprocess.Popen(
            [os.path.join(bindir, "grimtally-autosync"), "--background", "--port", str(free_port())],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.data, "active_port")
        for _ in range(400):
            if os.path.exists(port_file) and open(port_file).read().strip():
                self.port = int(open(port_file).read().strip())
                break
            time.sleep(0.05)
        else:
            sys.exit(f"bench_idle: the {label} service did not start")

    def status(self):
        return call(self.port, "/api/status", token=token_of(self.data), timeout=30)

    def at_rest(self):
        s = self.status()
        return s["state"] == "watching" and s["files"] and all(f["status"] == "synced" for f in s["files"])

    def cpu_seconds(self):
        fields = open(f"/proc/{self.proc.pid}/stat").read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK  # utime, stime of all threads

    def rss_mb(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024 / 1e6
        return 0.0

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=30)


def wait_until(what, pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.1)
    sys.exit("bench_idle: timed out waiting for " + what)


def write_renamed(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.rename(tmp, path)
    return time.monotonic()


def write_in_place(path, data):
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(data)
    return time.monotonic()


def changed_copy(base, k):
    # One profile's experience gets another value of the same width, so the file keeps its
    # size and only that record's digest changes.
    m = re.search(rb'\["xp"\] = (\d+),', base)
    width = len(m.group(1))
    value = str(10 ** (width - 1) + k % (9 * 10 ** (width - 1))).encode()
    return base[: m.start(1)] + value + base[m.end(1):]


def run_round(builds, file_bytes, args, work):
    game = os.path.join(work, "game", "_forever_")
    sv = os.path.join(game, "WTF", "Account", "BENCH", "SavedVariables")
    os.makedirs(sv)
    file = os.path.join(sv, "Grimtally.lua")
    with open(file, "wb") as f:
        f.write(file_bytes)
    old = time.time() - 3600
    os.utime(file, (old, old))  # written well before the service starts, as a real one is

    standins, services = [], []
    try:
        for label, bindir in builds:
            d = os.path.join(work, label)
            os.makedirs(d)
            st = Standin(os.path.join(builds[-1][1], "grimtally-standin"), d)
            standins.append(st)
            services.append(Service(label, bindir, d, game, st))
        for svc in services:
            wait_until(f"the {svc.label} first upload", svc.at_rest, 600)
        for st in standins:
            st.reset()  # the upload's bodies would make every later look at the log slow

        # Rest. Samples start when the last service finished its upload.
        start = time.monotonic()
        samples = {s.label: [] for s in services}
        while True:
            t = time.monotonic() - start
            for s in services:
                samples[s.label].append((t, s.cpu_seconds(), s.rss_mb()))
            if t >= args.idle_minutes * 60:
                break
            time.sleep(5 - (time.monotonic() - start) % 5)

        rest = {}
        for s in services:
            rows = samples[s.label]
            def at(sec):
                return min(rows, key=lambda r: abs(r[0] - sec))
            windows = []
            m = 1
            while m + 1 <= args.idle_minutes:
                a, b = at(m * 60), at((m + 1) * 60)
                windows.append(100 * (b[1] - a[1]) / (b[0] - a[0]))
                m += 1
            a, b = at(60), rows[-1]
            later = [r[2] for r in rows if r[0] >= 60]
            rest[s.label] = {
                "cpu_minute_median": statistics.median(windows) if windows else float("nan"),
                "cpu_whole": 100 * (b[1] - a[1]) / (b[0] - a[0]),
                "rss_after_upload": rows[0][2],
                "rss_1min": at(60)[2],
                "rss_min": min(later),
                "rss_max": max(later),
            }

        # Pickup.
        lat = {s.label: {"rename": [], "in-place": []} for s in services}
        for k in range(args.saves):
            time.sleep(random.uniform(0, 5))  # anywhere in the poll interval
            for st in standins:
                st.reset()
            data = changed_copy(file_bytes, k + 1)
            how = "rename" if k % 2 == 0 else "in-place"
            t0 = write_renamed(file, data) if how == "rename" else write_in_place(file, data)
            for svc in services:
                wait_until(f"the {svc.label} upload of save {k + 1}",
                           lambda: svc.standin.first_request_at() is not None, 120)
                lat[svc.label][how].append(svc.standin.first_request_at() - t0)
            for svc in services:
                wait_until(f"the {svc.label} rest after save {k + 1}", svc.at_rest, 300)
        return rest, lat
    finally:
        for s in services:
            s.stop()
        for st in standins:
            st.stop()


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    p.add_argument("--before", help="a build of the earlier code, measured beside --build")
    p.add_argument("--size-mb", type=float, default=100)
    p.add_argument("--idle-minutes", type=int, default=10)
    p.add_argument("--saves", type=int, default=10)
    p.add_argument("--rounds", type=int, default=1)
    p.add_argument("--desktop", action="store_true",
                   help="run the services on a private session bus with a notification-area host")
    args = p.parse_args()
    if args.idle_minutes < 2:
        sys.exit("bench_idle: --idle-minutes must be at least 2 (one minute after the upload, one to measure)")

    builds = []
    if args.before:
        builds.append(("before", os.path.join(os.path.abspath(args.before), "bin")))
    builds.append(("after" if args.before else "build", os.path.join(os.path.abspath(args.build), "bin")))
    for _, b in builds:
        for exe in ("grimtally-autosync", "grimtally-standin"):
            if not os.access(os.path.join(b, exe), os.X_OK):
                sys.exit(f"bench_idle: {b}/{exe} is missing; build first")

    data_dir = os.path.join(ROOT, "build", "bench-data")
    os.makedirs(data_dir, exist_ok=True)
    cached = os.path.join(data_dir, f"idle-{args.size_mb:g}mb.lua")
    if not os.path.exists(cached):
        subprocess.check_call([sys.executable, os.path.join(ROOT, "bench", "gen_savedvariables.py"),
                               "--size-mb", str(args.size_mb), "--seed", "1", "--out", cached + ".tmp"])
        os.rename(cached + ".tmp", cached)
    file_bytes = open(cached, "rb").read()

    desktop = None
    if args.desktop:
        global DESKTOP_BUS
        folder = tempfile.mkdtemp(prefix="grimtally-idle-bus.")
        desktop = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "tray", "sni_host.py"),
                                    folder], stdout=subprocess.PIPE, text=True)
        DESKTOP_BUS = desktop.stdout.readline().strip()
        if not DESKTOP_BUS:
            sys.exit("bench_idle: the session bus for --desktop did not start")

    rests, lats = [], []
    for r in range(args.rounds):
        with tempfile.TemporaryDirectory(prefix="grimtally-idle.") as work:
            rest, lat = run_round(builds, file_bytes, args, work)
            rests.append(rest)
            lats.append(lat)

    labels = [l for l, _ in builds]
    med = lambda xs: statistics.median(xs) if xs else float("nan")
    print(f"file: {len(file_bytes) / 1e6:.1f} MB, {args.rounds} round(s), {args.idle_minutes} idle minutes, "
          f"{args.saves} saves per round; medians over rounds")
    print(f"{'':44}" + "".join(f"{l:>12}" for l in labels))
    rows = [
        ("idle CPU, % of one core (median minute)", "cpu_minute_median", "%.3f"),
        ("idle CPU, % of one core (whole rest)", "cpu_whole", "%.3f"),
        ("RSS right after the upload, MB", "rss_after_upload", "%.1f"),
        ("RSS one idle minute later, MB", "rss_1min", "%.1f"),
        ("RSS lowest from then on, MB", "rss_min", "%.1f"),
        ("RSS highest from then on, MB", "rss_max", "%.1f"),
    ]
    for name, key, fmt in rows:
        print(f"{name:44}" + "".join(f"{fmt % med([r[l][key] for r in rests]):>12}" for l in labels))
    for how in ("rename", "in-place"):
        for name, f in (("median", med), ("highest", lambda xs: max(xs) if xs else float("nan"))):
            vals = [f(sum((x[l][how] for x in lats), [])) for l in labels]
            print(f"{'save (' + how + ') to first upload, s, ' + name:44}" + "".join(f"{v:12.2f}" for v in vals))
    print("targets: idle CPU <= 0.1; RSS one minute after <= 20 MB and flat; save to first upload <= 2 s")
    if desktop:
        desktop.terminate()
        desktop.wait()


if __name__ == "__main__":
    main()
