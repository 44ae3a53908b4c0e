#!/usr/bin/env python3
"""The Windows deliverables as `make windows-package` builds them, and the per-user installer
under Wine, with the program running throughout, as it usually is (it starts at login):

1. The packages, signed with a throw-away certificate made by make_inputs.sh (no time-stamp:
   no network): every signature verifies (the zip's programs, the installer, and the
   uninstaller it writes); SHA256SUMS holds the sums of the zip and the installer; without a
   certificate the signing step says the files stay unsigned. The icon's images have alpha
   (a transparent surround) and both programs carry them as their resources.
2. An older release installed silently and started; login auto-start switched on.
3. A silent upgrade while it runs: the running program stops in order, exactly the new files
   are in place, the new version is recorded, and the program runs again on its port.
4. A silent uninstall while it runs: it stops in order, its folder, the Start-menu entry, the
   uninstall entry and the Run value are gone, and the data folder stays.

    installer_check.py --wine-run WINE_RUN.SH --prefix PREFIX --build WINDOWS_BUILD
                       --source SOURCE_DIR --pki PKI_DIR --work DIR
"""
import argparse
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from localapi import call, free_port, pinged, png_alpha, token_of, wait_for_ping  # noqa: E402

RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\GrimtallyAutoSync"
PROGRAMS = ["grimtally-autosync.com", "grimtally-autosync.exe"]


def check(cond, msg):
    if not cond:
        print("FAILED: " + msg)
        sys.exit(1)
    print("ok: " + msg)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def ico_images(path):
    """The images of an icon file, each as the bytes stored for it."""
    data = read(path)
    count = struct.unpack("<HHH", data[:6])[2]
    entries = (struct.unpack("<BBBBHHII", data[6 + 16 * i:22 + 16 * i]) for i in range(count))
    return [data[e[7]:e[7] + e[6]] for e in entries]


def wait_until(pred, seconds=60):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if pred():
            return True
        time.sleep(0.1)
    return pred()


def main():
    ap = argparse.ArgumentParser()
    for name in ("wine-run", "prefix", "build", "source", "pki", "work"):
        ap.add_argument("--" + name, required=True)
    a = ap.parse_args()
    wine_run, prefix = os.path.abspath(a.wine_run), os.path.abspath(a.prefix)
    env = {k: v for k, v in os.environ.items() if k != "GRIMTALLY_DATA_DIR"}
    here = os.path.join(a.source, "packaging", "windows")
    cert = os.path.join(a.pki, "signing.pem")
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)

    def wine(*args, quiet=False):
        # A program the installer starts again inherits its streams: a pipe would stay open.
        out = subprocess.DEVNULL if quiet else subprocess.PIPE
        return subprocess.run([wine_run, prefix] + list(args), stdout=out, stderr=out,
                              text=True, timeout=120, env=env)

    def signed(path):
        r = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                           capture_output=True, text=True)
        return r.returncode == 0 and "Signature verification: ok" in r.stdout

    # 1. The packages, signed.
    copy = os.path.join(a.work, "unsigned.exe")
    shutil.copy(os.path.join(a.build, "bin", "grimtally-autosync.exe"), copy)
    r = subprocess.run(["bash", os.path.join(here, "sign.sh"), copy], capture_output=True,
                       text=True, env={k: v for k, v in env.items() if not k.startswith("SIGN_")})
    check(r.returncode == 0 and r.stdout.startswith("unsigned (no certificate given") and
          read(copy) == read(os.path.join(a.build, "bin", "grimtally-autosync.exe")),
          "without a certificate the files stay unsigned, and it says so")
    r = subprocess.run(["bash", os.path.join(here, "package.sh"), a.build], capture_output=True,
                       text=True, env=dict(env, SIGN_CERT=cert,
                                           SIGN_KEY=os.path.join(a.pki, "signing.key"),
                                           SIGN_TIMESTAMP_URL=""))
    check(r.returncode == 0, "make windows-package builds, signed: " + r.stderr.strip()[-300:])
    out = os.path.join(a.build, "package")
    with open(os.path.join(a.build, "CMakeCache.txt")) as f:
        version = next(l.split("=", 1)[1].strip() for l in f
                       if l.startswith("CMAKE_PROJECT_VERSION:STATIC="))
    setup = os.path.join(out, "grimtally-autosync-%s-setup.exe" % version)
    archive = os.path.join(out, "grimtally-autosync-%s-windows-x64.zip" % version)
    with open(os.path.join(out, "SHA256SUMS")) as f:
        sums = dict(reversed(l.split()) for l in f if l.strip())
    check(sums == {os.path.basename(setup): sha256(setup),
                   os.path.basename(archive): sha256(archive)},
          "SHA256SUMS holds the sum of the installer and of the zip")
    portable = os.path.join(a.work, "portable")
    with zipfile.ZipFile(archive) as z:
        check(sorted(z.namelist()) == PROGRAMS, "the zip holds the program and its console twin")
        z.extractall(portable)
    check(signed(setup), "the installer's signature verifies")
    for name in PROGRAMS:
        check(signed(os.path.join(portable, name)), "the zip's %s is signed" % name)
    images = ico_images(os.path.join(a.build, "src", "app", "resources", "emblem.ico"))
    alphas = [png_alpha(img) for img in images]
    check(len(images) == 6 and all(al and al[0][0] == 0 and al[len(al) // 2][len(al) // 2] == 255
                                   for al in alphas),
          "each of the icon's images has alpha: transparent corners, an opaque middle")
    for name in PROGRAMS:
        program = read(os.path.join(portable, name))
        check(all(img in program for img in images), "%s carries the icon's images" % name)

    # 2. An older release, installed and running.
    def folder(var):
        return wine("cmd", "/c", "echo", "%" + var + "%").stdout.strip()

    def unix(win_path):
        return wine("winepath", "-u", win_path).stdout.strip()

    local, roaming = folder("LOCALAPPDATA"), folder("APPDATA")
    install_dir = unix(local + "\\Programs\\Grimtally AutoSync")
    exe = os.path.join(install_dir, "grimtally-autosync.exe")
    shortcut = unix(roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\Grimtally AutoSync"
                    "\\Grimtally AutoSync.lnk")
    data_dir = unix(roaming + "\\GrimtallyCompanion")
    shutil.rmtree(data_dir, ignore_errors=True)
    shutil.rmtree(install_dir, ignore_errors=True)

    old_exe = os.path.join(a.work, "old.exe")
    with open(old_exe, "wb") as f:
        f.write(read(os.path.join(portable, "grimtally-autosync.exe")) + b"an older build")
    old_setup = os.path.join(a.work, "old-setup.exe")
    subprocess.run(["makensis", "-V2", "-XSetCompressor /FINAL zlib", "-DEXE=" + old_exe,
                    "-DTWIN=" + os.path.join(portable, "grimtally-autosync.com"),
                    "-DICON=" + os.path.join(a.build, "src", "app", "resources", "emblem.ico"),
                    "-DVERSION=0.9.0", "-DOUTFILE=" + old_setup,
                    os.path.join(here, "installer.nsi")], check=True)
    check(wine(old_setup, "/S").returncode == 0, "the older release installs silently")
    check(read(exe) == read(old_exe) and
          "0.9.0" in wine("reg", "query", UNINSTALL_KEY, "/v", "DisplayVersion").stdout,
          "the older program is installed and its version recorded")
    port = free_port()
    service = subprocess.Popen([wine_run, prefix, exe, "--no-browser", "--port", str(port)],
                               env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        check(wait_for_ping(port, service), "the installed program runs and answers /api/ping")
        on = call(port, "/api/autostart", {"enabled": True}, token_of(data_dir), timeout=60)
        check(on.get("enabled") is True, "it switches login auto-start on")

        # 3. The upgrade while it runs.
        print("files before the upgrade:", sorted(os.listdir(install_dir)))
        started = time.monotonic()
        check(wine(setup, "/S", quiet=True).returncode == 0, "the silent upgrade exits 0")
        service.wait(30)
        check(service.returncode == 0, "the running program was stopped in order (exit 0)")
    finally:
        if service.poll() is None:
            service.kill()
    files = sorted(os.listdir(install_dir))
    print("files after the upgrade:", files)
    check(files == PROGRAMS + ["uninstall.exe"], "exactly the program, its twin and the "
          "uninstaller are installed")
    for name in PROGRAMS:
        check(read(os.path.join(install_dir, name)) == read(os.path.join(portable, name)),
              "the new %s replaced the old one" % name)
        check(signed(os.path.join(install_dir, name)), "the installed %s is signed" % name)
    check(signed(os.path.join(install_dir, "uninstall.exe")), "the uninstaller is signed")
    check(version in wine("reg", "query", UNINSTALL_KEY, "/v", "DisplayVersion").stdout,
          "the new version is recorded")
    check(wait_for_ping(port),
          "the program runs again on its port, %.1f s after the upgrade began" %
          (time.monotonic() - started))
    check(os.path.isfile(shortcut), "the Start-menu shortcut is there")

    # 4. The uninstall while it runs. The uninstaller copies itself away and runs from there.
    check(wine(os.path.join(install_dir, "uninstall.exe"), "/S", quiet=True).returncode == 0,
          "the silent uninstall starts")
    check(wait_until(lambda: not os.path.exists(install_dir), 30), "the program's folder is gone")
    check(not pinged(port) and not os.path.exists(os.path.join(data_dir, "active_port")),
          "the running program was stopped in order (no answer, active_port removed)")
    check(not os.path.exists(shortcut), "the Start-menu shortcut is gone")
    check(wine("reg", "query", RUN_KEY, "/v", "GrimtallyAutoSync").returncode != 0,
          "the Run value is gone")
    check(wine("reg", "query", UNINSTALL_KEY).returncode != 0, "the uninstall entry is gone")
    check(os.path.isdir(data_dir), "a silent uninstall keeps the data folder: %s" %
          sorted(os.listdir(data_dir)))
    shutil.rmtree(data_dir, ignore_errors=True)
    print("all installer checks passed")


if __name__ == "__main__":
    main()
