#!/usr/bin/env python3
"""Idle wake-ups of the service: the Windows build under Wine beside the Linux build, in
one run, both watching the same small SavedVariables file.

  windows_idle_wakeups.py [--root DIR] [--seconds 30] [--rounds 3] [--args "--no-tray"]
                          [--before OTHER.EXE] [--before-linux OTHER]

Each build runs as a service (--background, 5 s poll) against its own stand-in. Once both
have uploaded the file and rest, the script counts, over --seconds, the context switches
(voluntary and involuntary, from /proc/PID/task/*/status) of every thread of each
program's process, and separately of the Wine prefix's wineserver, which every call the
Windows program makes into the system wakes as well. Reported per round and as medians:
wake-ups per second of each process. With --before, an older Windows build's program rests
beside them in the same run, and with --before-linux an older Linux build's (both without
--args, which they may not know). Nothing passes or fails on a figure.
"""
import argparse
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from localapi import call, free_port, token_of  # noqa: E402


def thread_switches(pid):
    """The context switches of each thread of a process so far, by thread id."""
    counts = {}
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            counts[status.split("/")[4]] = sum(int(line.split()[1]) for line in open(status)
                                               if "ctxt_switches" in line)
        except OSError:
            pass  # a thread that ended between the listing and the read
    return counts


def switches_since(pid, before):
    """The switches of a process since `before` (its thread_switches then): a thread that
    ended meanwhile takes its count with it, so only the threads alive now are summed, each
    from its own count then (zero for a new one)."""
    return sum(n - before.get(tid, 0) for tid, n in thread_switches(pid).items())


def wineserver_pid(prefix):
    """The wineserver of this prefix: it works in a folder named after the prefix's device
    and inode, below a per-user folder of the temporary directory."""
    st = os.stat(prefix)
    want = "server-%x-%x" % (st.st_dev, st.st_ino)
    for d in glob.glob("/proc/[0-9]*"):
        try:
            if os.path.basename(os.readlink(d + "/exe")).startswith("wineserver") and \
                    os.path.basename(os.readlink(d + "/cwd")) == want:
                return int(os.path.basename(d))
        except OSError:
            pass
    return None


class Standin:
    def __init__(self, exe):
        self.proc = subprocess.Popen([exe], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not m:
            sys.exit("windows_idle_wakeups: the stand-in did not start: " + line)
        self.api = "http://127.0.0.1:" + m.group(1)

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


class Service:
    def __init__(self, label, argv, data, data_arg, game, standin, extra=()):
        self.label = label
        self.data = data
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"apiUrl": standin.api, "customWowPath": game, "pollIntervalSec": 5}, f)
        self.port = free_port()
        env = dict(os.environ, GRIMTALLY_DATA_DIR=data_arg)
        self.proc = subprocess.Popen(argv + ["--background", "--port", str(self.port)] + list(extra),
                                     env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def at_rest(self):
        try:
            s = call(self.port, "/api/status", token=token_of(self.data, ""), timeout=5)
        except OSError:
            return False
        return s["state"] == "watching" and s["files"] and \
            all(f["status"] == "synced" for f in s["files"])

    def stop(self):
        try:
            call(self.port, "/api/quit", {}, token_of(self.data, ""), timeout=5)
            self.proc.wait(timeout=30)
        except Exception:
            self.proc.kill()


def wait_until(what, pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return
        time.sleep(0.2)
    sys.exit("windows_idle_wakeups: timed out waiting for " + what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--args", default="", help="more arguments for both services")
    ap.add_argument("--before", default="", help="an older grimtally-autosync.exe beside them")
    ap.add_argument("--before-linux", default="", help="an older Linux grimtally-autosync beside them")
    a = ap.parse_args()
    linux_bin = os.path.join(a.root, "build/release/bin")
    win_exe = os.path.join(a.root, "build/windows/bin/grimtally-autosync.exe")
    prefix = os.path.join(a.root, "build/windows/wineprefix")
    wine_run = [os.path.join(a.root, "tests/windows/wine_run.sh"), prefix]

    work = tempfile.mkdtemp(prefix="idle-wakeups-")
    sv = os.path.join(work, "game", "_forever_", "WTF", "Account", "BENCH", "SavedVariables")
    os.makedirs(sv)
    subprocess.run([sys.executable, os.path.join(a.root, "bench/gen_savedvariables.py"),
                    "--small", "--seed", "3", "--out", os.path.join(sv, "Grimtally.lua")],
                   check=True, stdout=subprocess.DEVNULL)
    game = os.path.join(work, "game", "_forever_")
    win_game = "Z:" + game.replace("/", "\\")
    standins = [Standin(os.path.join(linux_bin, "grimtally-standin"))
                for _ in range(2 + bool(a.before) + bool(a.before_linux))]
    services = []
    try:
        services.append(Service("linux", [os.path.join(linux_bin, "grimtally-autosync")],
                                os.path.join(work, "linux"), os.path.join(work, "linux"), game,
                                standins[0], a.args.split()))
        win_data = os.path.join(work, "windows")
        services.append(Service("windows", wine_run + [win_exe], win_data,
                                "Z:" + win_data.replace("/", "\\"), win_game, standins[1],
                                a.args.split()))
        if a.before:
            before_data = os.path.join(work, "windows-before")
            services.append(Service("windows-before", wine_run + [os.path.abspath(a.before)],
                                    before_data, "Z:" + before_data.replace("/", "\\"),
                                    win_game, standins[2]))
        if a.before_linux:
            before_data = os.path.join(work, "linux-before")
            services.append(Service("linux-before", [os.path.abspath(a.before_linux)], before_data,
                                    before_data, game, standins[-1]))
        for s in services:
            wait_until("the %s service to rest" % s.label, s.at_rest, 180)
        server = wineserver_pid(prefix)
        rows = {s.label: [] for s in services}
        rows["wineserver"] = []
        pids = {s.label: s.proc.pid for s in services}
        if server:
            pids["wineserver"] = server
        time.sleep(2)  # the status requests above end their own wake-ups
        by_thread = {}
        for _ in range(a.rounds):
            before = {k: thread_switches(p) for k, p in pids.items()}
            t0 = time.monotonic()
            time.sleep(a.seconds)
            dt = time.monotonic() - t0
            for k, p in pids.items():
                rows[k].append(switches_since(p, before[k]) / dt)
            for tid, n in thread_switches(pids["windows"]).items():
                by_thread.setdefault(tid, []).append((n - before["windows"].get(tid, 0)) / dt)
        print("== Idle wake-ups per second (context switches of all threads, %d rounds of %.0f s)%s =="
              % (a.rounds, a.seconds, " with " + a.args if a.args else ""))
        print("%-12s %s %10s" % ("process", " ".join("%8s" % ("r%d" % (i + 1)) for i in range(a.rounds)),
                                 "median"))
        for k in rows:
            if rows[k]:
                print("%-12s %s %10.2f" % (k, " ".join("%8.2f" % v for v in rows[k]),
                                           statistics.median(rows[k])))
        if rows["linux"] and rows["windows"]:
            print("windows/linux: %.1fx" % (statistics.median(rows["windows"]) /
                                            max(statistics.median(rows["linux"]), 0.01)))
        busiest = sorted(((statistics.median(v), t) for t, v in by_thread.items()), reverse=True)
        print("windows threads, busiest first: " +
              ", ".join("%s %.2f" % (t, v) for v, t in busiest[:4] if v > 0))
        print("(a wait under Wine is several switches: each call into the system is a round trip"
              " to wineserver)")
        print("(wineserver also serves the prefix's own programs, which wake on their own)")
    finally:
        for s in services:
            s.stop()
        for s in standins:
            s.stop()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
