#!/usr/bin/env python3
"""The per-user installer under Wine: a silent install, the installed program started (its
service answers and switches login auto-start on), a silent uninstall, and then the files,
the Start-menu entry, the uninstall entry and the Run value are gone while the data folder
stays (a silent uninstall keeps it).

    installer_check.py --wine-run WINE_RUN.SH --prefix PREFIX --setup SETUP.EXE
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import time
import urllib.request

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\GrimtallyAutoSync"


def check(cond, msg):
    if not cond:
        print("FAILED: " + msg)
        sys.exit(1)
    print("ok: " + msg)


def main():
    ap = argparse.ArgumentParser()
    for name in ("wine-run", "prefix", "setup"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    wine_run, prefix = os.path.abspath(a.wine_run), os.path.abspath(a.prefix)
    env = {k: v for k, v in os.environ.items() if k != "GRIMTALLY_DATA_DIR"}

    def wine(*args, **kw):
        return subprocess.run([wine_run, prefix] + list(args), capture_output=True, text=True,
                              timeout=120, env=env, **kw)

    def unix(win_path):
        return wine("winepath", "-u", win_path).stdout.strip()

    def folder(var):
        return wine("cmd", "/c", "echo", "%" + var + "%").stdout.strip()

    local, roaming = folder("LOCALAPPDATA"), folder("APPDATA")
    install_dir = unix(local + "\\Programs\\Grimtally AutoSync")
    exe = os.path.join(install_dir, "grimtally-autosync.exe")
    shortcut = unix(roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\Grimtally AutoSync"
                    "\\Grimtally AutoSync.lnk")
    data_dir = unix(roaming + "\\GrimtallyCompanion")

    subprocess.run(["rm", "-rf", data_dir], check=True)
    r = wine(os.path.abspath(a.setup), "/S")
    check(r.returncode == 0, "the silent install exits 0")
    check(os.path.isfile(exe), "the program is installed below %LOCALAPPDATA%\\Programs")
    check(os.path.isfile(os.path.join(install_dir, "uninstall.exe")), "the uninstaller is there")
    check(os.path.isfile(shortcut), "the Start-menu shortcut is there")
    check(wine("reg", "query", UNINSTALL_KEY, "/v", "UninstallString").returncode == 0,
          "the per-user uninstall entry is there")

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    service = subprocess.Popen([wine_run, prefix, exe, "--no-browser", "--port", str(port)],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = "http://127.0.0.1:%d" % port
    try:
        for _ in range(300):
            try:
                with urllib.request.urlopen(base + "/api/ping", timeout=2) as resp:
                    if json.load(resp).get("ok"):
                        break
            except OSError:
                time.sleep(0.2)
        else:
            check(False, "the installed program answers /api/ping")
        print("ok: the installed program runs and answers /api/ping")
        req = urllib.request.Request(base + "/api/autostart", data=b'{"enabled":true}',
                                     method="POST")
        with urllib.request.urlopen(req, timeout=60) as resp:
            check(json.load(resp).get("enabled") is True, "it switches login auto-start on")
        check(wine("reg", "query", RUN_KEY, "/v", "GrimtallyAutoSync").returncode == 0,
              "the Run value is set")
        with urllib.request.urlopen(urllib.request.Request(base + "/api/quit", data=b"{}",
                                                           method="POST"), timeout=10):
            pass
        service.wait(30)
    finally:
        if service.poll() is None:
            service.kill()
    check(os.path.isdir(data_dir), "the data folder was made in %APPDATA%")

    # The uninstaller copies itself away and runs from there; its files go soon after.
    r = wine(os.path.join(install_dir, "uninstall.exe"), "/S")
    check(r.returncode == 0, "the silent uninstall starts")
    for _ in range(150):
        if not os.path.exists(install_dir):
            break
        time.sleep(0.2)
    check(not os.path.exists(install_dir), "the program's folder is gone")
    check(not os.path.exists(shortcut), "the Start-menu shortcut is gone")
    check(wine("reg", "query", RUN_KEY, "/v", "GrimtallyAutoSync").returncode != 0,
          "the Run value is gone")
    check(wine("reg", "query", UNINSTALL_KEY).returncode != 0, "the uninstall entry is gone")
    check(os.path.isdir(data_dir), "a silent uninstall keeps the data folder")
    subprocess.run(["rm", "-rf", data_dir], check=True)
    print("all installer checks passed")


if __name__ == "__main__":
    main()
