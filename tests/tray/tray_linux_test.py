#!/usr/bin/env python3
"""The notification-area icon on Linux, against a desktop made for the test: a private session
bus with a StatusNotifierWatcher and a notification server (sni_host.py), the stand-in sync
service, and a stand-in browser that records what it was asked to open.

1. The service's item registers; its properties and menu are right when synced, syncing,
   paused (a failed upload waits for its retry) and needing attention (a refused key).
2. A refused key gives exactly one notice, with the notice data a desktop shows; notices
   switched off on the page give none; routine syncs give none.
3. Activate and a click on the notice open the status page; a signal from anyone but the
   notification server does not. Start on Login and Sync Now from the menu reach the service;
   a host that starts again is registered with again; Quit from the menu stops the service in
   order.
4. A bus without a host, and no bus at all: the service works and says so once in its log,
   and the icon appears when a host starts later.

    tray_linux_test.py SERVICE_EXE STANDIN_EXE GEN_SAVEDVARIABLES.PY
"""
import asyncio
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from localapi import call, free_port, token_of  # noqa: E402
from sni_host import Host, Item, NOTIFICATIONS, PrivateBus  # noqa: E402
from dbus_next import Message  # noqa: E402
from dbus_next.aio import MessageBus  # noqa: E402

SERVICE, STANDIN, GEN = (os.path.abspath(p) for p in sys.argv[1:4])
passed = 0

WATCHING = "Watching WoW Forever \u00b7 Auto-Sync Active"
SYNCING = "Syncing battlegrounds to grimtally.gg\u2026"
RETRYING = "Temporary sync issue \u2014 retrying automatically"
REFUSED = "The sync service refused the API key"
BADGES = {"synced": 0x2e9e44, "syncing": 0x2f7fd8, "attention": 0xd8402a, "paused": 0x80868f}


def check(ok, what):
    global passed
    if not ok:
        print("FAILED: " + what)
        print("0 passed, 1 failed" if passed == 0 else "%d passed, 1 failed" % passed)
        sys.exit(1)
    passed += 1
    print("ok: " + what)


async def off_loop(fn, *args):
    """A blocking call, while the loop keeps serving the bus."""
    return await asyncio.get_running_loop().run_in_executor(None, fn, *args)


async def until(what, probe, seconds=30):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        last = await probe()
        if last:
            return last
        await asyncio.sleep(0.05)
    check(False, "%s (last seen: %r)" % (what, last))


class Standin:
    def __init__(self):
        self.proc = subprocess.Popen([STANDIN], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        if not line.startswith("listening on 127.0.0.1:"):
            raise RuntimeError("the stand-in did not start: " + line)
        self.port = int(line.rsplit(":", 1)[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def script(self, actions):
        call(self.port, "/_standin/script", actions, timeout=130)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


class Service:
    """The program as a player's desktop starts it, in a folder of its own."""

    def __init__(self, work, name, api, bus_address, args=()):
        self.data = os.path.join(work, name)
        os.makedirs(self.data)
        with open(os.path.join(self.data, "config.json"), "w") as f:
            json.dump({"apiUrl": api, "customWowPath": os.path.join(work, "game")}, f)
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        env = dict(os.environ, GRIMTALLY_DATA_DIR=self.data,
                   PATH=os.path.join(work, "bin") + ":" + os.environ["PATH"],
                   STUB_LOG=os.path.join(work, "browser.log"),
                   XDG_CONFIG_HOME=os.path.join(work, "xdg"),
                   DBUS_SESSION_BUS_ADDRESS=bus_address)
        env.pop("XDG_RUNTIME_DIR", None)
        self.proc = subprocess.Popen([SERVICE, "--no-browser", "--port", str(self.port)] +
                                     list(args), env=env)

    async def started(self):
        async def ping():
            try:
                return (await off_loop(call, self.port, "/api/ping", None, "", 2)).get("ok")
            except OSError:
                return self.proc.poll() is not None and "ended"
        check(await until("the service answers its ping", ping) is True, "the service starts")

    def api(self, path, body=None):
        """A call of its local API, with the access token it keeps in its data folder."""
        return call(self.port, path, body, token_of(self.data), timeout=130)

    def status(self):
        return self.api("/api/status")

    def log(self):
        return [e["message"] for e in self.status()["log"]]

    def sync(self):
        return self.api("/api/sync-now", {"force": True})

    def quit(self):
        self.api("/api/quit", {})
        self.proc.wait(20)


def badge_share(pixmaps, colour, size=32):
    """The share of a picture's pixels that are exactly the badge colour, solid."""
    for w, h, data in pixmaps:
        if w == size:
            solid = sum(1 for i in range(0, len(data), 4)
                        if data[i] == 0xff and int.from_bytes(data[i + 1:i + 4], "big") == colour)
            return solid / (w * h)
    return 0


async def shows(item, tooltip, badge, status="Active"):
    """Waits until the item shows `tooltip`, then checks the rest of what a panel reads."""
    async def seen():
        tip = await item.prop("ToolTip")
        return tip[3] == tooltip and tip
    tip = await until("the tooltip says %r" % tooltip, seen)
    props = await item.all_props()
    check(tip[2] == "Grimtally AutoSync" and props["Status"] == status,
          "%s: status %s, tooltip %r" % (badge, props["Status"], tooltip))
    for name in ("IconPixmap", "AttentionIconPixmap"):
        sizes = sorted(w for w, h, _ in props[name])
        check(sizes == [16, 20, 22, 24, 32, 48, 64] and
              badge_share(props[name], BADGES[badge]) > 0.05 and
              all(badge_share(props[name], c) == 0 for k, c in BADGES.items() if k != badge),
              "%s: %s has the %s badge at every size" % (badge, name, badge))


async def menu_checked(item):
    _, _, entries = await item.layout()
    return dict(entries)[3]["toggle-state"]


async def main():
    work = tempfile.mkdtemp(prefix="tray-linux-")
    bus = PrivateBus(work)
    host = Host()
    standin = Standin()
    try:
        await host.start(bus.address)
        await run(work, bus, host, standin)
        await run_without_host(work, standin)
    finally:
        host.stop()
        standin.stop()
        bus.stop()
        shutil.rmtree(work, ignore_errors=True)
    print("%d passed, 0 failed" % passed)


async def run(work, bus, host, standin):
    saved = os.path.join(work, "game", "WTF", "Account", "Main", "SavedVariables")
    os.makedirs(saved)
    subprocess.run([sys.executable, GEN, "--small", "--seed", "3", "--out",
                    os.path.join(saved, "Grimtally.lua")], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(work, "bin"))
    browser = os.path.join(work, "bin", "xdg-open")
    with open(browser, "w") as f:
        f.write("#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$STUB_LOG\"\n")
    os.chmod(browser, 0o755)
    opened = os.path.join(work, "browser.log")

    def pages():
        """The page addresses opened, each without the one-time code it must carry."""
        seen = open(opened).read().split() if os.path.exists(opened) else []
        return [u.split("/?open=")[0] if "/?open=" in u else "no code: " + u for u in seen]

    svc = Service(work, "data", standin.url, bus.address)
    client = await MessageBus(bus_address=bus.address).connect()
    try:
        await svc.started()

        # 1. The item registers and shows each state.
        async def registered():
            return host.watcher.items
        items = await until("the item registers with the watcher", registered)
        check(items == ["org.kde.StatusNotifierItem-%d-1" % svc.proc.pid],
              "the item registers under its own name: %s" % items)
        item = Item(client, items[0])
        await shows(item, WATCHING, "synced")
        props = await item.all_props()
        check(props["Category"] == "ApplicationStatus" and props["Id"] == "grimtally-autosync" and
              props["Title"] == "Grimtally AutoSync" and props["Menu"] == "/MenuBar" and
              props["ItemIsMenu"] is False, "the item's fixed properties")
        _, root, entries = await item.layout()
        labels = [(p.get("label"), p.get("type"), p.get("toggle-type"), p.get("toggle-state"))
                  for _, p in entries]
        check(root == {"children-display": "submenu"} and labels == [
            ("Open status page", None, None, None), ("Sync Now", None, None, None),
            (None, "separator", None, None), ("Start on Login", None, "checkmark", 0),
            (None, "separator", None, None), ("Quit", None, None, None)],
            "the menu: Open status page, Sync Now, Start on Login (unchecked), Quit")
        check(host.notifications.notices == [], "the first sync gives no notice")

        standin.script([{"delayMs": 1000}])
        syncing = asyncio.ensure_future(off_loop(svc.sync))
        await shows(item, SYNCING, "syncing")
        check((await syncing).get("ok") is True, "the delayed sync succeeds")
        await shows(item, WATCHING, "synced")

        standin.script([{"okFalse": True, "error": "maintenance"}])
        check((await off_loop(svc.sync)).get("ok") is False, "a refused batch fails the sync")
        await shows(item, RETRYING, "paused")
        check(host.notifications.notices == [], "a failed upload alone gives no notice yet")
        check((await off_loop(svc.sync)).get("ok") is True, "the retry succeeds")
        await shows(item, WATCHING, "synced")

        # 2. A refused key: one notice, however often it is refused.
        standin.script([{"status": 401, "body": "invalid api key"}] * 2)
        await off_loop(svc.sync)
        await shows(item, REFUSED, "attention", status="NeedsAttention")

        async def noticed():
            return host.notifications.notices
        notices = await until("a notice is sent", noticed)
        app, icon, summary, body, actions, hints = notices[0]
        check((app, icon, summary, body) == (
            "Grimtally AutoSync", "grimtally-autosync", "The sync service refused your API key",
            "Nothing is uploaded until the key is fixed. Open the status page to check it."),
            "the notice's application, icon, summary and body")
        check(actions == ["default", "Open status page"] and
              hints == {"desktop-entry": "grimtally-autosync", "urgency": 1},
              "the notice's action and hints: %s %s" % (actions, hints))
        await off_loop(svc.sync)
        await shows(item, REFUSED, "attention", status="NeedsAttention")
        await off_loop(svc.sync)
        await shows(item, WATCHING, "synced")
        check(len(host.notifications.notices) == 1, "a key refused twice gives exactly one notice")

        await off_loop(svc.api, "/api/notices", {"enabled": False})
        with open(os.path.join(svc.data, "config.json")) as f:
            check(json.load(f).get("desktopNotices") is False, "config.json keeps notices off")
        standin.script([{"status": 401, "body": "invalid api key"}])
        await off_loop(svc.sync)
        await shows(item, REFUSED, "attention", status="NeedsAttention")
        await off_loop(svc.sync)
        await shows(item, WATCHING, "synced")
        check(len(host.notifications.notices) == 1, "with notices off a refused key gives none")
        await off_loop(svc.api, "/api/notices", {"enabled": True})

        # 3. Clicks and the menu.
        await item.activate()
        await until("Activate opens the page", lambda: asyncio.sleep(0, pages() == [svc.url]))
        host.notifications.ActionInvoked(1, "default")
        await until("a click on the notice opens the page",
                    lambda: asyncio.sleep(0, pages() == [svc.url] * 2))
        forged = Message.new_signal("/org/freedesktop/Notifications", NOTIFICATIONS,
                                    "ActionInvoked", "us", [1, "default"])
        forged.destination = items[0]
        await client.send(forged)
        await item.activate()
        await until("a third page is opened", lambda: asyncio.sleep(0, len(pages()) >= 3))

        autostart = os.path.join(work, "xdg", "autostart", "grimtally-autosync.desktop")
        await item.click(3)
        await until("Start on Login is checked", lambda: menu_checked(item))
        check(os.path.exists(autostart), "Start on Login from the menu writes the autostart entry")
        await item.click(3)
        await until("Start on Login is unchecked",
                    lambda: asyncio.sleep(0, not os.path.exists(autostart)))
        check(await menu_checked(item) == 0, "and switched off again removes it")

        await item.click(2)
        await until("Sync Now from the menu runs a cycle", lambda: off_loop(
            lambda: any("is already up to date" in m for m in svc.log())))
        check(True, "Sync Now from the menu reaches the service")

        host.stop_watcher()
        host.watcher.items.clear()
        await host.start_watcher(bus.address)
        await until("the item registers with the host that started again", registered)
        check(host.watcher.items == items, "a host that starts again gets the item again")

        active = os.path.join(svc.data, "active_port")
        check(os.path.exists(active), "active_port is there while it runs")
        await item.click(4)
        code = await off_loop(svc.proc.wait, 20)
        check(code == 0 and not os.path.exists(active),
              "Quit from the menu stops the service in order (status %d)" % code)
        check(pages() == [svc.url] * 3,
              "a notice click from anyone but the notification server opens nothing")
    finally:
        if svc.proc.poll() is None:
            svc.proc.kill()
        client.disconnect()


async def run_without_host(work, standin):
    # 4. A session bus with no host on it, then one that starts later.
    folder = os.path.join(work, "bare")
    os.makedirs(folder)
    bare = PrivateBus(folder)
    later = Host()
    try:
        svc = Service(work, "data-bare", standin.url, bare.address)
        await svc.started()
        await until("the missing host is said", lambda: off_loop(
            lambda: any("No notification-area icon yet" in m for m in svc.log())))
        check((await off_loop(svc.sync)).get("ok") is True, "without a host the service syncs")
        said = [m for m in await off_loop(svc.log) if "notification-area" in m]
        check(len(said) == 1 and said[0].startswith(
            "No notification-area icon yet: this desktop has no StatusNotifierItem host"),
            "the missing host is said once: %s" % said)
        await later.start(bare.address)

        async def registered():
            return later.watcher.items
        check(await until("the item registers once a host starts", registered),
              "the icon appears when a host starts later")
        await off_loop(svc.quit)
        check(svc.proc.returncode == 0, "and it quits in order")

        for name, args, want in (
                ("data-nobus", (), "No notification-area icon: the session bus could not be "
                                   "reached ("),
                ("data-notray", ("--no-tray",), None)):
            svc = Service(work, name, standin.url, "unix:path=" + os.path.join(work, "no-bus"),
                          args)
            await svc.started()
            check((await off_loop(svc.sync)).get("ok") is True,
                  "%s: the service syncs" % (args[0] if args else "no bus"))
            said = [m for m in await off_loop(svc.log) if "notification-area" in m]
            if want:
                check(len(said) == 1 and said[0].startswith(want),
                      "without a bus it says so once: %s" % said)
            else:
                check(said == [], "--no-tray says nothing of an icon")
            await off_loop(svc.quit)
            check(svc.proc.returncode == 0, "and it quits in order")
    finally:
        later.stop()
        bare.stop()


if __name__ == "__main__":
    asyncio.run(main())
