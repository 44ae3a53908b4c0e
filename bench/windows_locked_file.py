#!/usr/bin/env python3
"""A save the game holds without sharing, as the Windows service meets it under Wine: what the
status shows while the file is held, and the seconds from the game letting go to the upload.
With --before, an older build's program goes through the same steps in the same run.

  windows_locked_file.py [--root DIR] [--before OTHER.EXE] [--hold SECONDS]

Each program runs as a service (5 s poll) against its own stand-in on a small generated file.
Once that is uploaded, hold_file.exe opens the file without sharing, the file is rewritten
with new records (from the Linux side, which Wine's sharing does not stop), and the status is
read every 0.2 s for --hold seconds; then the file is let go and the time to the stand-in's
next upload is taken. Nothing passes or fails on a figure.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from localapi import call, free_port, token_of  # noqa: E402


def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def measure(label, exe, a, work):
    wine_run = [os.path.join(a.root, "tests/windows/wine_run.sh"),
                os.path.join(a.root, "build/windows/wineprefix")]
    gen = os.path.join(a.root, "bench/gen_savedvariables.py")
    game = os.path.join(work, label, "game", "_forever_")
    sv = os.path.join(game, "WTF", "Account", "BENCH", "SavedVariables")
    os.makedirs(sv)
    file = os.path.join(sv, "Grimtally.lua")
    subprocess.run([sys.executable, gen, "--small", "--seed", "3", "--out", file], check=True,
                   stdout=subprocess.DEVNULL)
    standin = subprocess.Popen([os.path.join(a.root, "build/release/bin/grimtally-standin")],
                               stdout=subprocess.PIPE, text=True)
    standin_port = int(re.search(r":(\d+)", standin.stdout.readline()).group(1))
    api = "http://127.0.0.1:%d" % standin_port
    data = os.path.join(work, label, "data")
    os.makedirs(data)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"apiUrl": api, "customWowPath": win(game), "pollIntervalSec": 5}, f)
    port = free_port()
    service = subprocess.Popen(wine_run + [exe, "--background", "--no-tray", "--port", str(port)],
                               env=dict(os.environ, GRIMTALLY_DATA_DIR=win(data)),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        # Older builds know no --no-tray: they end at once, and are started without it.
        time.sleep(1)
        if service.poll() is not None:
            service = subprocess.Popen(wine_run + [exe, "--background", "--port", str(port)],
                                       env=dict(os.environ, GRIMTALLY_DATA_DIR=win(data)),
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

        def status():
            return call(port, "/api/status", token=token_of(data, ""), timeout=5)

        def bodies():
            return len(call(standin_port, "/_standin/bodies", timeout=30))

        until = time.monotonic() + 120
        while time.monotonic() < until:
            try:
                st = status()
                if st["files"] and all(f["status"] == "synced" for f in st["files"]):
                    break
            except OSError:
                pass
            time.sleep(0.2)
        before = bodies()
        holder = subprocess.Popen(wine_run + [os.path.join(a.root, "build/windows/tests/windows/hold_file.exe"),
                                              win(file)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
        subprocess.run([sys.executable, gen, "--small", "--seed", "4", "--out", file], check=True,
                       stdout=subprocess.DEVNULL)
        seen = {}
        end = time.monotonic() + a.hold
        while time.monotonic() < end:
            st = status()
            row = st["files"][0]
            shown = (st["state"], st["statusText"], row["status"], "nextRetryAt" in st)
            seen[shown] = seen.get(shown, 0) + 1
            time.sleep(0.2)
        holder.stdin.write("\n")
        holder.stdin.flush()
        holder.wait(30)
        released = time.monotonic()
        while bodies() == before and time.monotonic() - released < 120:
            time.sleep(0.1)
        took = time.monotonic() - released if bodies() > before else None
        return seen, took
    finally:
        try:
            call(port, "/api/quit", {}, token_of(data, ""), timeout=5)
            service.wait(30)
        except Exception:
            service.kill()
        standin.terminate()
        standin.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--before", default="")
    ap.add_argument("--hold", type=float, default=10)
    a = ap.parse_args()
    runs = [("after", os.path.join(a.root, "build/windows/bin/grimtally-autosync.exe"))]
    if a.before:
        runs.insert(0, ("before", os.path.abspath(a.before)))
    work = tempfile.mkdtemp(prefix="locked-file-")
    try:
        print("== A save held without sharing for %.0f s: what the status shows, and the upload "
              "after it is let go (5 s poll) ==" % a.hold)
        for label, exe in runs:
            seen, took = measure(label, exe, a, work)
            print("%s:" % label)
            for (state, text, row, retry), n in sorted(seen.items(), key=lambda kv: -kv[1]):
                print("  %3d looks: state %s (%s), row %s%s" %
                      (n, state, text, row, ", back-off set" if retry else ""))
            print("  upload %s after the game let go" %
                  ("%.1f s" % took if took is not None else "not within 120 s"))
    finally:
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
