#!/usr/bin/env python3
"""The Windows build under Wine, driven from the Linux side, against the stand-in on loopback.

1. --once on a game folder whose path and account name hold spaces, parentheses and
   non-ASCII letters: the bodies the service receives are byte-identical to the Linux
   build's for the same folder, and state.json's digests are equal.
2. The service, started from a folder whose path holds spaces: /api/ping, /api/status (os
   "windows"), the status page in headless Chromium, Sync Now, a second instance (exits 0),
   login auto-start switched on and off (the Run value checked with Wine's own reg, and one
   removed behind the service's back shown as off), and Quit.
3. A log-off (wineboot --end-session) and Ctrl-C in its console stop the service in order.

    service_check.py --wine-run WINE_RUN.SH --prefix PREFIX --win-exe EXE --linux-exe EXE
                     --standin EXE --gen GEN.PY --work DIR [--chromium EXE]
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"


def fail(msg):
    print("FAILED: " + msg)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)
    print("ok: " + msg)


def windows_path(path):
    """The Windows spelling of a Linux path under Wine's drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Standin:
    def __init__(self, exe):
        self.proc = subprocess.Popen([exe], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on 127.0.0.1:"):
            fail("the stand-in did not start: " + line)
        self.url = "http://127.0.0.1:" + line.rsplit(":", 1)[1]

    def bodies(self):
        with urllib.request.urlopen(self.url + "/_standin/bodies", timeout=10) as r:
            return json.load(r)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def http(port, path, body=None, timeout=130):
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path),
                                 data=None if body is None else json.dumps(body).encode(),
                                 method="GET" if body is None else "POST")
    if body is not None:
        req.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(req, timeout=timeout) as r:
        return r.status, json.load(r)


def wait_for_ping(port, proc, seconds=60):
    until = time.time() + seconds
    while time.time() < until:
        if proc.poll() is not None:
            fail("the service ended early with status %d" % proc.returncode)
        try:
            status, j = http(port, "/api/ping", timeout=2)
            if status == 200 and j.get("service") == "grimtally-autosync":
                return
        except OSError:
            pass
        time.sleep(0.2)
    fail("the service did not answer /api/ping on port %d" % port)


def write_config(data_dir, api, game):
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"apiUrl": api, "customWowPath": game}, f)


def main():
    ap = argparse.ArgumentParser()
    for name in ("wine-run", "prefix", "win-exe", "linux-exe", "standin", "gen", "work"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--chromium", default="")
    a = ap.parse_args()
    for name in ("wine_run", "prefix", "win_exe", "linux_exe", "standin", "gen", "work"):
        setattr(a, name, os.path.abspath(getattr(a, name)))
    standins = []
    try:
        run_checks(a, standins)
    finally:
        for s in standins:
            s.stop()
    print("all service checks passed")


def run_checks(a, standins):

    def wine(*args, **kw):
        return [a.wine_run, a.prefix] + list(args)

    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    forever = os.path.join(a.work, "Games (Zéd) 中文", "World of Warcraft", "_forever_")
    saved = os.path.join(forever, "WTF", "Account", "Ærwyn (Main) 1", "SavedVariables")
    os.makedirs(saved)
    subprocess.run([sys.executable, a.gen, "--small", "--seed", "3", "--out",
                    os.path.join(saved, "Grimtally.lua")], check=True, stdout=subprocess.DEVNULL)

    # 1. --once, Linux build and Windows build, each against its own stand-in.
    linux_svc, win_svc = Standin(a.standin), Standin(a.standin)
    standins += [linux_svc, win_svc]
    if True:
        linux_data = os.path.join(a.work, "linux-data")
        win_data = os.path.join(a.work, "windows-data")
        write_config(linux_data, linux_svc.url, forever)
        write_config(win_data, win_svc.url, windows_path(forever))
        lr = subprocess.run([a.linux_exe, "--once"], capture_output=True, text=True, timeout=180,
                            env=dict(os.environ, GRIMTALLY_DATA_DIR=linux_data))
        wr = subprocess.run(wine(a.win_exe, "--once"), capture_output=True, text=True,
                            timeout=180,
                            env=dict(os.environ, GRIMTALLY_DATA_DIR=windows_path(win_data)))
        check(lr.returncode == 0 and lr.stdout.startswith("Done: Synced <"),
              "the Linux build's --once succeeds: " + lr.stdout.strip()[:80])
        check(wr.returncode == 0, "the Windows build's --once exits 0 (%d, %s)" %
              (wr.returncode, wr.stderr.strip()[:200]))
        check(wr.stdout == lr.stdout, "both print the same summary line")
        lb, wb = linux_svc.bodies(), win_svc.bodies()
        check(len(lb) > 0 and wb == lb,
              "the %d bodies the service received are byte-identical" % len(lb))
        with open(os.path.join(linux_data, "state.json"), encoding="utf-8") as f:
            ls = json.load(f)
        with open(os.path.join(win_data, "state.json"), encoding="utf-8") as f:
            ws = json.load(f)
        check(list(ws["fileHashes"].keys()) == [windows_path(os.path.join(saved, "Grimtally.lua"))],
              "state.json names the file by its Windows path")
        check(list(ws["fileHashes"].values()) == list(ls["fileHashes"].values()),
              "the file's SHA-256 is the same")
        ls.pop("fileHashes"), ws.pop("fileHashes")
        ls.pop("lastSyncAt"), ws.pop("lastSyncAt")
        check(ws == ls, "every record digest and total in state.json is equal")

    # 2. The service from a folder whose path holds spaces and parentheses.
    install = os.path.join(a.work, "Program Files (x86)", "Grimtally AutoSync (test)")
    os.makedirs(install)
    exe = os.path.join(install, "grimtally-autosync.exe")
    shutil.copy(a.win_exe, exe)
    svc_data = os.path.join(a.work, "service-data")
    write_config(svc_data, win_svc.url, windows_path(forever))
    env = dict(os.environ, GRIMTALLY_DATA_DIR=windows_path(svc_data))
    port = free_port()
    service = subprocess.Popen(wine(exe, "--no-browser", "--port", str(port)), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_ping(port, service)
        print("ok: /api/ping answers")
        _, st = http(port, "/api/status")
        check(st["os"] == "windows", "/api/status reports os \"windows\"")
        check(os.path.exists(os.path.join(svc_data, "active_port")), "active_port is written")

        if not a.chromium or not os.path.exists(a.chromium):
            print("skipped: the status page in Chromium (no chromium)")
        else:
            dom = subprocess.run([a.chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--virtual-time-budget=3000", "--dump-dom",
                                  "http://127.0.0.1:%d/" % port],
                                 capture_output=True, text=True, timeout=120).stdout
            check("Grimtally" in dom and "Sync Now" in dom,
                  "the status page loads in Chromium (%d bytes of DOM)" % len(dom))

        before = len(win_svc.bodies())
        status, sync = http(port, "/api/sync-now", {"force": True})
        check(status == 200 and sync.get("ok") is True, "Sync Now succeeds: %s" % sync)
        check(len(win_svc.bodies()) > before, "a forced sync uploads again")

        second = subprocess.run(wine(exe, "--no-browser", "--port", str(port)), env=env,
                                capture_output=True, timeout=120)
        check(second.returncode == 0, "a second instance exits 0")
        check(http(port, "/api/ping")[0] == 200, "the first instance still answers")

        status, on = http(port, "/api/autostart", {"enabled": True})
        check(status == 200 and on == {"enabled": True, "ok": True},
              "auto-start switches on: %s" % on)
        q = subprocess.run(wine("reg", "query", RUN_KEY, "/v", "GrimtallyAutoSync"),
                           capture_output=True, text=True, timeout=60)
        want = '"%s" --background' % windows_path(exe)
        check(q.returncode == 0 and want in q.stdout,
              "the Run value holds the quoted path with spaces: " + want)
        check(http(port, "/api/status")[1]["autoStartEnabled"] is True,
              "the status shows auto-start on")
        # Status polls read the registry itself: a value removed behind the service's back
        # (by the uninstaller, Task Manager, the user) shows as off at the next poll.
        subprocess.run(wine("reg", "delete", RUN_KEY, "/v", "GrimtallyAutoSync", "/f"),
                       capture_output=True, timeout=60, check=True)
        check(http(port, "/api/status")[1]["autoStartEnabled"] is False,
              "a Run value removed behind its back shows as off")
        status, off = http(port, "/api/autostart", {"enabled": False})
        check(status == 200 and off == {"enabled": False, "ok": True},
              "auto-start switches off: %s" % off)
        q = subprocess.run(wine("reg", "query", RUN_KEY, "/v", "GrimtallyAutoSync"),
                           capture_output=True, text=True, timeout=60)
        check(q.returncode != 0, "the Run value is gone")

        check(http(port, "/api/quit", {})[1] == {"ok": True}, "Quit answers first")
        service.wait(30)
        check(service.returncode == 0, "after Quit the service exits 0")
        check(not os.path.exists(os.path.join(svc_data, "active_port")),
              "after Quit active_port is removed")

        # 3. Log-off: the hidden window gets WM_QUERYENDSESSION and WM_ENDSESSION.
        service = subprocess.Popen(wine(exe, "--no-browser", "--port", str(port)), env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for_ping(port, service)
        subprocess.run(wine("wineboot", "--end-session"), timeout=60, check=True)
        service.wait(30)
        check(service.returncode == 0, "at log-off the service exits 0")
        check(not os.path.exists(os.path.join(svc_data, "active_port")),
              "at log-off active_port is removed")

        # 4. Ctrl-C in the console it was started from. Wine gives a program a console when
        # its input is a terminal, and turns SIGINT into that console's Ctrl-C.
        import pty
        console, terminal = pty.openpty()
        service = subprocess.Popen(wine(exe, "--no-browser", "--port", str(port)), env=env,
                                   stdin=terminal, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        os.close(terminal)
        wait_for_ping(port, service)
        service.send_signal(signal.SIGINT)
        service.wait(30)
        os.close(console)
        check(service.returncode == 0, "at Ctrl-C the service exits 0")
        check(not os.path.exists(os.path.join(svc_data, "active_port")),
              "at Ctrl-C active_port is removed")
    finally:
        if service.poll() is None:
            try:
                http(port, "/api/quit", {}, timeout=5)
                service.wait(15)
            except Exception:
                service.kill()


if __name__ == "__main__":
    main()
