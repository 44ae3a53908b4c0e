#!/usr/bin/env python3
"""The Windows build under Wine, driven from the Linux side, against the stand-in on loopback.

1. --once on a game folder whose path and account name hold spaces, parentheses and
   non-ASCII letters: the bodies the service receives are byte-identical to the Linux
   build's for the same folder, and state.json's digests are equal.
2. The service, started from a folder whose path holds spaces: /api/ping, /api/status (os
   "windows"), the status page in headless Chromium, Sync Now, a second instance (exits 0),
   a second user's start (its own data folder and token: it runs its own instance on the next
   port, and neither answers the other's calls), login auto-start switched on and off (the Run value checked with Wine's own reg, and one
   removed behind the service's back shown as off), and Quit.
3. A log-off (wineboot --end-session) stops the service in order.
4. Started from a console, the GUI program's service lets go of it after printing its
   address (a Ctrl-C there leaves it running), while the console twin's stops in order.
5. The console twin from cmd: exit statuses and output in the order of the commands.
6. The twin on a console writes letters beyond ASCII whole (UTF-16 to the console).

    service_check.py --wine-run WINE_RUN.SH --prefix PREFIX --win-exe EXE --linux-exe EXE
                     --standin EXE --gen GEN.PY --work DIR [--chromium EXE]
"""
import argparse
import hashlib
import hmac
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import localapi  # noqa: E402
from localapi import free_port, token_of  # noqa: E402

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


def hold_ports(count):
    """Sockets bound to `count` consecutive free loopback ports, and the first port."""
    for _ in range(50):
        base = free_port()
        held = []
        try:
            for p in range(base, base + count):
                s = socket.socket()
                held.append(s)
                s.bind(("127.0.0.1", p))
            return held, base
        except OSError:
            for s in held:
                s.close()
    fail("found no %d consecutive free ports" % count)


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


# The access token of the service under test (set once it runs).
TOKEN = {"value": ""}


def http(port, path, body=None, timeout=130, token=None):
    """(status, JSON body) of one call of the local API, with the access token."""
    return localapi.answer(port, path, body, TOKEN["value"] if token is None else token, timeout)


def page_code(token):
    """A one-time code that opens the page, made as the program makes it."""
    made, nonce = str(int(time.time())), os.urandom(16).hex()
    mac = hmac.new(token.encode(), ("page:%s.%s" % (made, nonce)).encode(), hashlib.sha256)
    return "%s.%s.%s" % (made, nonce, mac.digest()[:16].hex())


def wait_for_ping(port, proc):
    if not localapi.wait_for_ping(port, proc):
        fail("the service ended early with status %d" % proc.returncode if proc.poll() is not None
             else "the service did not answer /api/ping on port %d" % port)


def read_console(fd, until_exit=None):
    """What a console showed on a terminal, without the terminal's control sequences; all
    of it once the program ends when `until_exit` is given, else what has arrived."""
    out = b""
    while True:
        ready, _, _ = select.select([fd], [], [], 30 if until_exit else 0.5)
        if not ready:
            break
        try:
            chunk = os.read(fd, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    if until_exit:
        until_exit.wait(30)
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", out.decode("utf-8", "replace"))


def write_config(data_dir, api, game):
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"apiUrl": api, "customWowPath": game}, f)


def main():
    ap = argparse.ArgumentParser()
    for name in ("wine-run", "prefix", "win-exe", "linux-exe", "standin", "gen", "work",
                 "hold-file"):
        ap.add_argument("--" + name, required=True)
    ap.add_argument("--chromium", default="")
    a = ap.parse_args()
    for name in ("wine_run", "prefix", "win_exe", "linux_exe", "standin", "gen", "work",
                 "hold_file"):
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
    twin_exe = os.path.join(install, "grimtally-autosync.com")
    shutil.copy(os.path.splitext(a.win_exe)[0] + ".com", twin_exe)
    svc_data = os.path.join(a.work, "service-data")
    write_config(svc_data, win_svc.url, windows_path(forever))
    env = dict(os.environ, GRIMTALLY_DATA_DIR=windows_path(svc_data))
    port = free_port()
    service = subprocess.Popen(wine(exe, "--no-browser", "--port", str(port)), env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_ping(port, service)
        print("ok: /api/ping answers")
        TOKEN["value"] = token_of(svc_data)
        status, refused = http(port, "/api/status", token="")
        check(status == 403 and refused == {"error": "missing or wrong access token"},
              "/api/status without the access token is refused: %s" % refused)
        _, st = http(port, "/api/status")
        check(st["os"] == "windows", "/api/status reports os \"windows\"")
        check(os.path.exists(os.path.join(svc_data, "active_port")), "active_port is written")

        if not a.chromium or not os.path.exists(a.chromium):
            print("skipped: the status page in Chromium (no chromium)")
        else:
            dom = subprocess.run([a.chromium, "--headless", "--no-sandbox", "--disable-gpu",
                                  "--virtual-time-budget=3000", "--dump-dom",
                                  "http://127.0.0.1:%d/?open=%s" % (port, page_code(TOKEN["value"]))],
                                 capture_output=True, text=True, timeout=120).stdout
            heading = re.search(r'id="headingText"[^>]*>([^<]*)<', dom)
            heading = heading.group(1) if heading else ""
            check("Sync Now" in dom and heading and "no access" not in heading and
                  not heading.startswith("Starting"),
                  "the status page loads in Chromium with its access and renders the status: %s"
                  % heading)

        before = len(win_svc.bodies())
        status, sync = http(port, "/api/sync-now", {"force": True})
        check(status == 200 and sync.get("ok") is True, "Sync Now succeeds: %s" % sync)
        check(len(win_svc.bodies()) > before, "a forced sync uploads again")

        second = subprocess.run(wine(exe, "--no-browser", "--port", str(port)), env=env,
                                capture_output=True, timeout=120)
        check(second.returncode == 0, "a second instance exits 0")
        check(http(port, "/api/ping")[0] == 200, "the first instance still answers")

        # Another user of the same PC: a data folder, and so an access token, of their own.
        other_data = os.path.join(a.work, "other-user-data")
        write_config(other_data, win_svc.url, windows_path(forever))
        other = subprocess.Popen(wine(exe, "--no-browser", "--port", str(port)),
                                 env=dict(env, GRIMTALLY_DATA_DIR=windows_path(other_data)),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            other_port = 0
            until = time.time() + 60
            while time.time() < until and other.poll() is None and not other_port:
                try:
                    with open(os.path.join(other_data, "active_port")) as f:
                        other_port = int(f.read().strip() or 0)
                except OSError:
                    time.sleep(0.2)
            check(other.poll() is None and other_port > port,
                  "another user's start runs its own instance, on port %d" % other_port)
            wait_for_ping(other_port, other)
            other_token = token_of(other_data)
            check(http(port, "/api/status", token=other_token)[0] == 403 and
                  http(other_port, "/api/status", token=TOKEN["value"])[0] == 403,
                  "neither instance answers the other user's calls")
            check(http(other_port, "/api/status", token=other_token)[0] == 200,
                  "each user's own calls are answered")
            http(other_port, "/api/quit", {}, token=other_token)
            other.wait(30)
            check(other.returncode == 0, "the other user's instance stops on its own Quit")
        finally:
            if other.poll() is None:
                other.kill()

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

        # The game holds the file without sharing it while it writes a new save: the row
        # waits for the save, nothing fails or backs off, and the upload follows once the
        # game lets go (at the next poll at the latest).
        game_file = os.path.join(saved, "Grimtally.lua")
        holder = subprocess.Popen(wine(a.hold_file, windows_path(game_file)),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check(holder.stdout.readline().strip() == "held", "the game holds the file")
        before = len(win_svc.bodies())
        subprocess.run([sys.executable, a.gen, "--small", "--seed", "4", "--out", game_file],
                       check=True, stdout=subprocess.DEVNULL)
        row, st = None, None
        for _ in range(150):
            _, st = http(port, "/api/status")
            row = next(f for f in st["files"] if f["path"] == windows_path(game_file))
            if row["status"] == "waiting_save":
                break
            time.sleep(0.1)
        check(row["status"] == "waiting_save" and st["state"] == "watching" and
              "lastError" not in st and "nextRetryAt" not in st,
              "while the game holds it the row waits for the save, with no error: %s, %s (%s)" %
              (row["status"], st["state"], st["statusText"]))
        check(len(win_svc.bodies()) == before, "nothing is uploaded while the game holds it")
        holder.stdin.write("\n")
        holder.stdin.flush()
        holder.wait(30)
        released = time.monotonic()
        while len(win_svc.bodies()) == before and time.monotonic() - released < 30:
            time.sleep(0.1)
        check(len(win_svc.bodies()) > before,
              "the new save is uploaded %.1f s after the game let go (5 s poll)" %
              (time.monotonic() - released))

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

        # 4. Started from a console. Wine gives a program a console when its input is a
        # terminal, and turns SIGINT into that console's Ctrl-C. The console twin's service
        # stays in the foreground and stops in order; the GUI program's lets go of the
        # console once it has printed its address, so the same Ctrl-C, sent to both at once,
        # leaves it running.
        twin_data = os.path.join(a.work, "twin-data")
        write_config(twin_data, win_svc.url, windows_path(forever))
        twin_env = dict(os.environ, GRIMTALLY_DATA_DIR=windows_path(twin_data), LANG="C.UTF-8")
        twin_port = free_port()
        consoles = [pty.openpty(), pty.openpty()]
        service = subprocess.Popen(wine(exe, "--no-browser", "--port", str(port)), env=env,
                                   stdin=consoles[0][1], stdout=consoles[0][1],
                                   stderr=consoles[0][1])
        twin = subprocess.Popen(wine(twin_exe, "--no-browser", "--port", str(twin_port)),
                                env=twin_env, stdin=consoles[1][1], stdout=consoles[1][1],
                                stderr=consoles[1][1])
        for _, terminal in consoles:
            os.close(terminal)
        try:
            wait_for_ping(port, service)
            wait_for_ping(twin_port, twin)
            service.send_signal(signal.SIGINT)
            twin.send_signal(signal.SIGINT)
            twin.wait(30)
            check(twin.returncode == 0, "at Ctrl-C the console twin's service exits 0")
            check(not os.path.exists(os.path.join(twin_data, "active_port")),
                  "at Ctrl-C the twin's active_port is removed")
            check(service.poll() is None and http(port, "/api/ping")[0] == 200,
                  "the GUI program's service, detached from its console, still runs")
            console_text = read_console(consoles[0][0])
            check("Grimtally AutoSync is running at http://127.0.0.1:%d" % port in console_text,
                  "it printed its address to the console first")
            check(http(port, "/api/quit", {})[1] == {"ok": True}, "Quit answers")
            service.wait(30)
            check(service.returncode == 0, "after Quit the detached service exits 0")
        finally:
            if twin.poll() is None:
                twin.kill()
            for console, _ in consoles:
                os.close(console)

        # 5. The console twin from cmd, found by the name typed without an extension: cmd
        # waits for it, so each status and each line arrive before the next command's.
        line = ('grimtally-autosync --version & echo status=!errorlevel! & '
                'grimtally-autosync --bogus 2>&1 & echo status=!errorlevel! & '
                'grimtally-autosync --once 2>&1 & echo status=!errorlevel!')
        r = subprocess.run(wine("cmd", "/v:on", "/c", line), capture_output=True, text=True,
                           timeout=180, cwd=install,
                           env=dict(os.environ, GRIMTALLY_DATA_DIR=windows_path(win_data)))
        lines = [l.rstrip() for l in r.stdout.splitlines() if l.strip()]
        statuses = [i for i, l in enumerate(lines) if l.startswith("status=")]
        check(len(statuses) == 3 and [lines[i] for i in statuses] ==
              ["status=0", "status=2", "status=0"],
              "the twin's exit statuses reach cmd: --version 0, --bogus 2, --once 0 (%s)" %
              [lines[i] for i in statuses])
        check(lines[0] == "Grimtally AutoSync v1.0.0" and statuses[0] == 1 and
              lines[2] == "flag provided but not defined: -bogus" and
              lines[statuses[2] - 1].startswith("Done: Synced <"),
              "each output comes before the status of its own command: %s" % lines)

        # 6. Letters beyond ASCII on a console (whose code page is not UTF-8) arrive whole:
        # the twin writes UTF-16 there.
        odd = os.path.join(a.work, "Spiele (Wörld) 游戏")
        odd_data = os.path.join(a.work, "odd-data")
        write_config(odd_data, win_svc.url, windows_path(odd))
        console, terminal = pty.openpty()
        once = subprocess.Popen(wine(twin_exe, "--once"), stdin=terminal, stdout=terminal,
                                stderr=terminal,
                                env=dict(os.environ, GRIMTALLY_DATA_DIR=windows_path(odd_data),
                                         LANG="C.UTF-8"))
        os.close(terminal)
        # The console wraps its lines at its width; joined again they are the text written.
        text = read_console(console, until_exit=once).replace("\r", "").replace("\n", "")
        os.close(console)
        check(once.returncode == 0, "the twin's --once on a console exits 0")
        check("Nothing was found at %s: it does not exist." % windows_path(odd) in text,
              "the console shows the folder's name as written: %r" %
              text[text.find("Nothing was found"):].strip())

        # 7. No port to be had: the start-up error goes to standard error and, since the GUI
        # program's standard error is seen by nobody at login, to the log file too.
        held, base = hold_ports(11)
        try:
            r = subprocess.run(wine(exe, "--background", "--port", str(base)), env=env,
                               capture_output=True, text=True, timeout=120)
        finally:
            for s in held:
                s.close()
        want = "Grimtally AutoSync startup error: could not bind local status port %d..%d" % (
            base, base + 10)
        check(r.returncode == 1 and want in r.stderr,
              "with all eleven ports taken the start fails with status 1: " + r.stderr.strip())
        with open(os.path.join(svc_data, "grimtally-autosync.log"), encoding="utf-8") as f:
            check(want in f.read(), "the start-up error is in the log file")
    finally:
        if service.poll() is None:
            try:
                http(port, "/api/quit", {}, timeout=5)
                service.wait(15)
            except Exception:
                service.kill()


if __name__ == "__main__":
    main()
