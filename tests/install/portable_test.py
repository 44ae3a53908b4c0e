#!/usr/bin/env python3
"""The portable tarball (`make linux-package`), unpacked and used as a Steam Deck player would.

    portable_test.py BUILD_DIR SOURCE_DIR

Builds the tarball, unpacks it into a folder with a space in its name and checks that every
library ldd lists for the program, but the C library's own and the loader, resolves inside the
unpacked folder. The unpacked program then runs with a clean environment (env -i), and, as
root, in a root file system that holds nothing but the C library, the loader and the unpacked
folder, where a --once pass uploads to the stand-in. Last, install.sh into a scratch HOME,
the installed program and its menu entry, and uninstall.sh. Exits 77 (skipped) without
patchelf.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, failures, run  # noqa: E402
from localapi import call, free_port, token_of, wait_for_ping  # noqa: E402

build, source = sys.argv[1], sys.argv[2]
SKIP = 77
# What the machine it runs on provides: the C library's parts and the loader.
SYSTEM = ("linux-vdso.so.", "ld-linux-x86-64.so.", "libc.so.", "libm.so.", "libpthread.so.", "libdl.so.",
          "librt.so.", "libresolv.so.")


def ldd(exe):
    """(name, resolved path or None) for each library ldd lists; paths may hold spaces."""
    out = []
    for line in run("ldd", exe).stdout.splitlines():
        m = re.match(r"\s*(\S+) => (?:not found|(.*) \(0x[0-9a-f]+\))$", line)
        if m:
            out.append((m.group(1), m.group(2)))
        elif m := re.match(r"\s*(/.*) \(0x[0-9a-f]+\)$", line):
            out.append((os.path.basename(m.group(1)), m.group(1)))
        # The vDSO is the kernel's, with no file.
    return out


def files_below(top):
    return sorted(os.path.relpath(os.path.join(d, n), top) for d, _, ns in os.walk(top) for n in ns)


SAVED = 'GrimtallyDB = {\n  homeGuild = "Twinks", homeFaction = "horde",\n  records = {Zed = {{bracket = 19, t = 600, mid = "m1"}}},\n}\n'


def test_pki(work):
    """A CA and a certificate for 127.0.0.1 that it signed, made with the openssl tool."""
    d = os.path.join(work, "pki")
    os.makedirs(d)
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    steps = [["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
              "-subj", "/CN=Grimtally Test CA"],
             ["req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
              "-subj", "/CN=127.0.0.1"],
             ["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
              "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf"]]
    for step in steps:
        subprocess.run(["openssl"] + step, cwd=d, check=True, capture_output=True)
    return {k: os.path.join(d, k + ".pem") for k in ("ca", "server")} | {"key": os.path.join(d, "server.key")}


def once_in_bare_root(root, program, pki, tag, ca_place):
    """--once over HTTPS in a root holding only `root`'s files, with the test CA at
    `ca_place` inside it (None: nowhere), against the stand-in on loopback. Gives the exit
    status, the output and the bodies the stand-in accepted."""
    game, data = os.path.join(root, "game"), os.path.join(root, "data", tag)
    os.makedirs(game, exist_ok=True)
    os.makedirs(data)
    with open(os.path.join(game, "Grimtally.lua"), "w") as f:
        f.write(SAVED)
    if ca_place:
        os.makedirs(os.path.dirname(root + ca_place), exist_ok=True)
        shutil.copy(pki["ca"], root + ca_place)
    standin = subprocess.Popen([os.path.join(build, "bin", "grimtally-standin"), "--port", "0", "--lifetime", "120",
                                "--tls-cert", pki["server"], "--tls-key", pki["key"]], stdout=subprocess.PIPE, text=True)
    try:
        port = int(standin.stdout.readline().rsplit(":", 1)[1])
        control = int(standin.stdout.readline().rsplit(":", 1)[1])
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"apiUrl": f"https://127.0.0.1:{port}", "customWowPath": "/game"}, f)
        # A private mount namespace: /proc (which the loader reads for $ORIGIN) and /dev are
        # mounted inside the bare root and vanish with it.
        script = ('mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" && '
                  'exec env -i GRIMTALLY_DATA_DIR="$4" "$2" "$1" "$3" --once')
        r = run("unshare", "--mount", "--propagation", "private", "--fork", "sh", "-c", script, "sh", root,
                shutil.which("chroot"), program, "/data/" + tag, timeout=120)
        with urllib.request.urlopen(f"http://127.0.0.1:{control}/_standin/bodies", timeout=5) as resp:
            return r, json.loads(resp.read())
    finally:
        standin.kill()
        standin.wait()
        if ca_place:
            os.remove(root + ca_place)


if not shutil.which("patchelf"):
    print("skipped: the portable package needs patchelf (make deps)")
    sys.exit(SKIP)

with tempfile.TemporaryDirectory(prefix="grimtally-portable-") as work:
    r = run("bash", os.path.join(source, "packaging/linux/portable.sh"), build, os.path.join(work, "out"))
    check(r.returncode == 0, "portable.sh builds the tarball: " + r.stderr.strip()[-400:])
    made = os.listdir(os.path.join(work, "out")) if r.returncode == 0 else []
    check(made == ["grimtally-autosync-1.0.0-linux-x86_64.tar.gz"], f"one tarball named after the version: {made}")
    if failures:
        sys.exit(1)
    tarball = os.path.join(work, "out", made[0])
    print(f"size: {os.path.getsize(tarball)} bytes")

    # The bare root's /opt doubles as the place the player unpacked it to.
    root = os.path.join(work, "root")
    opt = os.path.join(root, "opt", "my games")
    os.makedirs(opt)
    r = run("tar", "-xzf", tarball, "-C", opt)
    check(r.returncode == 0, "the tarball unpacks: " + r.stderr)
    top = os.path.join(opt, "grimtally-autosync-1.0.0-linux-x86_64")
    program = os.path.join(top, "bin", "grimtally-autosync")

    libs = ldd(program)
    print("ldd:\n  " + "\n  ".join(f"{n} => {p}" for n, p in libs))
    system = [(n, p) for n, p in libs if n.startswith(SYSTEM)]
    bundled = [(n, p) for n, p in libs if not n.startswith(SYSTEM)]
    check(all(p for _, p in libs), "ldd finds every library")
    check(bundled and all(p and os.path.realpath(p).startswith(top + "/lib/") for _, p in bundled),
          "every library but the C library's resolves inside the tarball: "
          + ", ".join(f"{n} => {p}" for n, p in bundled if not (p and p.startswith(top))))
    check(sorted(n for n, _ in bundled) == sorted(os.listdir(os.path.join(top, "lib"))),
          "lib/ holds what the program loads and nothing else")

    r = run("env", "-i", program, "--version")
    check(r.returncode == 0 and r.stdout == "Grimtally AutoSync v1.0.0\n",
          f"the unpacked program runs with a clean environment: {r.returncode} {r.stdout!r} {r.stderr!r}")

    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("chroot"):
        print("skipped: the run in a bare root needs root, unshare and chroot")
    else:
        for _, path in system:
            if path and not path.startswith(root):
                os.makedirs(os.path.dirname(root + path), exist_ok=True)
                shutil.copy2(os.path.realpath(path), root + path)
        check(sorted(files_below(root)) == sorted([os.path.relpath(root + p, root) for _, p in system if p]
                                                  + [os.path.relpath(os.path.join(top, f), root) for f in files_below(top)]),
              "the bare root holds only the C library, the loader and the unpacked folder")
        for d in ("proc", "dev"):
            os.makedirs(os.path.join(root, d))
        pki = test_pki(work)
        # Where distributions keep the CA bundle; the program's libcurl, Debian's, looks in the first.
        for tag, place, uploads in (("debian-arch", "/etc/ssl/certs/ca-certificates.crt", True),
                                    ("fedora", "/etc/pki/tls/certs/ca-bundle.crt", True),
                                    ("opensuse", "/etc/ssl/ca-bundle.pem", True),
                                    ("no-ca", None, False)):
            r, bodies = once_in_bare_root(root, "/" + os.path.relpath(program, root), pki, tag, place)
            if uploads:
                check(r.returncode == 0 and r.stdout.startswith("Done: Synced <") and len(bodies) == 1
                      and '"mid":"m1"' in bodies[0],
                      f"{tag}: --once over HTTPS, in a root with nothing but the C library and the CA at {place}, "
                      f"uploads the match: {r.returncode} {r.stdout!r} {r.stderr!r} {len(bodies)} bodies")
            else:
                check(r.returncode == 1 and bodies == [],
                      f"{tag}: without the CA the certificate is refused: {r.returncode} {r.stdout!r}")

    # ---- install.sh into a scratch HOME (a space in it too), then uninstall.sh ----
    home = os.path.join(work, "the home")
    os.makedirs(home)
    env = {"HOME": home, "PATH": "/usr/bin:/bin"}
    r = run(os.path.join(top, "install.sh"), env=env)
    check(r.returncode == 0, f"install.sh succeeds: {r.stdout} {r.stderr}")
    app = os.path.join(home, ".local/lib/grimtally-autosync")
    installed = os.path.join(app, "bin/grimtally-autosync")
    want = [".local/bin/grimtally-autosync", ".local/share/applications/grimtally-autosync.desktop",
            ".local/share/icons/hicolor/128x128/apps/grimtally-autosync.png"]
    outside = [f for f in files_below(home) if not f.startswith(".local/lib/grimtally-autosync/")]
    check(outside == want, f"the command, the menu entry and the icon are in place: {outside}")
    check(os.path.realpath(os.path.join(home, want[0])) == installed, "the command is the installed program")
    r = run("env", "-i", os.path.join(home, want[0]), "--version")
    check(r.stdout == "Grimtally AutoSync v1.0.0\n", f"the installed command runs: {r.stdout!r} {r.stderr!r}")
    with open(os.path.join(home, want[1])) as f:
        entry = f.read()
    check(f'\nExec="{installed}"\n' in entry and "\nIcon=grimtally-autosync\n" in entry,
          "the menu entry starts the installed program and shows the icon:\n" + entry)
    if shutil.which("desktop-file-validate"):
        v = run("desktop-file-validate", os.path.join(home, want[1]))
        check(v.returncode == 0 and not v.stdout.strip(), "the menu entry is valid: " + v.stdout.strip())
    with open(os.path.join(source, "packaging/linux/grimtally-autosync.png"), "rb") as a, \
            open(os.path.join(home, want[2]), "rb") as b:
        check(a.read() == b.read(), "the icon is the emblem with a transparent surround")

    # Started as the menu entry starts it, with its data folder in HOME, it serves its page and
    # switches login auto-start on.
    data = os.path.join(home, "AppData/Roaming/GrimtallyCompanion")
    os.makedirs(data)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"customWowPath": os.path.join(work, "nogame")}, f)
    os.makedirs(os.path.join(work, "nogame"))
    port = free_port()
    proc = subprocess.Popen(["env", "-i", f"HOME={home}", installed, "--no-browser", f"--port={port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for_ping(port, proc)
        token = token_of(data)
        check(call(port, "/api/autostart", {"enabled": True}, token).get("enabled") is True,
              "auto-start enabled")
        call(port, "/api/quit", {}, token)
        check(proc.wait(timeout=10) == 0, "the installed program stops on Quit")
    finally:
        if proc.poll() is None:
            proc.kill()
    autostart = os.path.join(home, ".config/autostart/grimtally-autosync.desktop")
    with open(autostart) as f:
        check(f'\nExec="{installed}" --background\n' in f.read(), "login auto-start names the installed program")

    # The unpacked folder can go once installed.
    shutil.rmtree(top)
    r = run(os.path.join(app, "uninstall.sh"), env=env)
    check(r.returncode == 0, f"uninstall.sh succeeds: {r.stdout} {r.stderr}")
    left = [f for f in files_below(home) if not f.startswith("AppData/Roaming/GrimtallyCompanion/")]
    check(left == [], f"uninstall.sh removes every file, the auto-start entry too: {left}")
    check("AppData/Roaming/GrimtallyCompanion/config.json" in files_below(home), "the data folder stays")

sys.exit(1 if failures else 0)
