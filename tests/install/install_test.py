#!/usr/bin/env python3
"""What `make install`, `make uninstall` and `make package` put on a machine, tried for real.

    install_test.py BUILD_DIR SOURCE_DIR

Installs the program's component into a scratch prefix, starts the installed program as a
service and has it enable login auto-start (which must name the installed program), removes it
again through the install manifest, then builds the .deb with CPack, installs it with dpkg into
a scratch root, starts it from there, and removes it. Exits 77 (skipped) without cpack or dpkg.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from checks import check, failures, run  # noqa: E402
from localapi import call, free_port, png_alpha, token_of, wait_for_ping  # noqa: E402

build, source = sys.argv[1], sys.argv[2]
SKIP = 77


def try_service(exe, work, tag):
    """Starts `exe` as a service, enables auto-start through its page's API, and quits it.
    Gives the auto-start entry's text."""
    data, xdg = os.path.join(work, tag, "data"), os.path.join(work, tag, "xdg")
    os.makedirs(data)
    with open(os.path.join(data, "config.json"), "w") as f:
        json.dump({"customWowPath": os.path.join(work, "nogame")}, f)
    port = free_port()
    env = dict(os.environ, GRIMTALLY_DATA_DIR=data, XDG_CONFIG_HOME=xdg)
    proc = subprocess.Popen([exe, "--no-browser", f"--port={port}"], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_ping(port, proc)
        token = token_of(data)
        check(call(port, "/api/status", token=token)["version"] == "1.0.0",
              f"{tag}: the installed program serves its status")
        check(call(port, "/api/autostart", {"enabled": True}, token).get("enabled") is True,
              f"{tag}: auto-start enabled")
        call(port, "/api/quit", {}, token)
        check(proc.wait(timeout=10) == 0, f"{tag}: the installed program stops on Quit")
    finally:
        if proc.poll() is None:
            proc.kill()
    with open(os.path.join(xdg, "autostart", "grimtally-autosync.desktop")) as f:
        return f.read()


def exec_line(text):
    return next((l for l in text.splitlines() if l.startswith("Exec=")), "")


def installed_files(prefix):
    return sorted(os.path.relpath(os.path.join(d, n), prefix) for d, _, ns in os.walk(prefix) for n in ns)


WANT = ["bin/grimtally-autosync", "share/applications/grimtally-autosync.desktop",
        "share/doc/grimtally-autosync/copyright", "share/icons/hicolor/128x128/apps/grimtally-autosync.png"]
ICON, COPYRIGHT = WANT[3], WANT[2]

with tempfile.TemporaryDirectory(prefix="grimtally-install-") as work:
    os.makedirs(os.path.join(work, "nogame"))

    # ---- make install into a prefix of our own (a space in it, as a home folder may have) ----
    prefix = os.path.join(work, "my prefix")
    r = run("cmake", "--install", build, "--prefix", prefix, "--component", "app")
    check(r.returncode == 0, "cmake --install succeeds: " + r.stderr.strip())
    check(installed_files(prefix) == WANT, f"installs the program, its menu entry and its icon: {installed_files(prefix)}")
    exe = os.path.join(prefix, "bin", "grimtally-autosync")
    check(os.access(exe, os.X_OK), "the program is executable")
    with open(os.path.join(source, "packaging/linux/grimtally-autosync.png"), "rb") as a, \
            open(os.path.join(prefix, ICON), "rb") as b:
        check(a.read() == b.read(), "the icon is the emblem with a transparent surround")
    with open(os.path.join(prefix, ICON), "rb") as f:
        alpha = png_alpha(f.read())
    check(alpha is not None and alpha[0][0] == 0 and alpha[64][64] == 255,
          "the icon has an alpha channel: transparent corners, an opaque middle")
    with open(os.path.join(prefix, COPYRIGHT)) as f:
        check(f.readline().startswith("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/"),
              "the copyright file is in Debian's format")
    with open(os.path.join(prefix, WANT[1])) as f:
        entry = f.read()
    check(exec_line(entry) == f'Exec="{exe}"', "the menu entry starts the installed program: " + exec_line(entry))
    check("\nIcon=grimtally-autosync\n" in entry, "the menu entry shows the icon")
    if shutil.which("desktop-file-validate"):
        v = run("desktop-file-validate", os.path.join(prefix, WANT[1]))
        check(v.returncode == 0 and not v.stdout.strip(), "the menu entry is valid: " + v.stdout.strip())
    check(run(exe, "--version").stdout == "Grimtally AutoSync v1.0.0\n", "the installed program runs")
    autostart = try_service(exe, work, "installed")
    check(exec_line(autostart) == f'Exec="{exe}" --background',
          "login auto-start points at the installed program: " + exec_line(autostart))
    check("\nIcon=grimtally-autosync\n" in autostart, "the login auto-start entry names the icon")
    if shutil.which("desktop-file-validate"):
        with open(os.path.join(work, "autostart.desktop"), "w") as f:
            f.write(autostart)
        v = run("desktop-file-validate", f.name)
        check(v.returncode == 0 and not v.stdout.strip(), "the auto-start entry is valid: " + v.stdout.strip())

    # ---- make uninstall: what the manifest lists is gone ----
    manifest = os.path.join(build, "install_manifest_app.txt")
    r = run("cmake", f"-DMANIFEST={manifest}", "-P", os.path.join(source, "cmake/Uninstall.cmake"))
    check(r.returncode == 0, "uninstall succeeds: " + r.stderr.strip())
    check(installed_files(prefix) == [], f"uninstall removes every installed file: {installed_files(prefix)}")

    # ---- make package: the .deb, installed into a scratch root and removed again ----
    if not shutil.which("cpack") or not shutil.which("dpkg") or not shutil.which("dpkg-shlibdeps"):
        print("skipped: the package steps need cpack, dpkg and dpkg-shlibdeps (make deps)")
        sys.exit(1 if failures else SKIP)
    out = os.path.join(work, "package")
    r = run("cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", out)
    check(r.returncode == 0, "cpack builds the package: " + r.stderr.strip()[-400:])
    debs = [f for f in os.listdir(out) if f.endswith(".deb")]
    check(debs == ["grimtally-autosync_1.0.0_" + run("dpkg", "--print-architecture").stdout.strip() + ".deb"],
          f"one package named after the program and its version: {debs}")
    deb = os.path.join(out, debs[0])
    fields = {k: run("dpkg-deb", "-f", deb, k).stdout.strip() for k in ("Package", "Version", "Depends")}
    check(fields["Package"] == "grimtally-autosync" and fields["Version"] == "1.0.0", f"package fields {fields}")
    depends = [d.split()[0] for d in fields["Depends"].split(", ") if d]
    check("libcurl4" in depends and "libssl3" in depends, f"the shared libraries it links are its dependencies: {depends}")
    for pkg in depends:
        check(run("dpkg", "-s", pkg).returncode == 0, f"dependency {pkg} is a package of this system")
    listed = sorted(l.split()[-1].lstrip(".") for l in run("dpkg-deb", "-c", deb).stdout.splitlines()
                    if not l.startswith("d"))
    check(listed == ["/usr/" + w for w in WANT], f"the package holds the installed files below /usr: {listed}")

    root = os.path.join(work, "root")
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
        os.makedirs(os.path.join(root, d))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    dpkg = ["dpkg", f"--root={root}", "--force-depends"] + ([] if os.geteuid() == 0 else ["--force-not-root"])
    r = run(*dpkg, "-i", deb)
    check(r.returncode == 0, "dpkg installs the package: " + r.stderr.strip()[-300:])
    check(sorted(os.path.relpath(p, root) for p in [os.path.join(d, n) for d, _, ns in os.walk(os.path.join(root, "usr")) for n in ns])
          == ["usr/" + w for w in WANT], "the package's files are in place")
    rooted = os.path.join(root, "usr/bin/grimtally-autosync")
    with open(os.path.join(root, "usr", WANT[1])) as f:
        check(exec_line(f.read()) == 'Exec="/usr/bin/grimtally-autosync"', "the packaged menu entry names /usr/bin")
    try_service(rooted, work, "packaged")
    r = run(*dpkg, "-r", "grimtally-autosync")
    check(r.returncode == 0, "dpkg removes the package: " + r.stderr.strip()[-300:])
    left = [os.path.join(d, n) for d, _, ns in os.walk(os.path.join(root, "usr")) for n in ns]
    check(left == [], f"removal leaves none of its files: {left}")

sys.exit(1 if failures else 0)
