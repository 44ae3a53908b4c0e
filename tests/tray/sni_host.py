#!/usr/bin/env python3
"""A stand-in desktop for the notification-area icon's tests: a private session bus, and on it
a StatusNotifierWatcher and a notification server that record what they are told.

  sni_host.py DIR   starts a bus at DIR/bus with both services on it, prints the bus address,
                    and runs until SIGTERM (bench_idle.py --desktop shows the icon on it)

As a module: `PrivateBus` starts and stops a dbus-daemon, `Host` serves the two services from
an asyncio loop, and `Item` reads an item's properties and menu.
"""
import asyncio
import os
import subprocess
import sys
import tempfile
from signal import SIGINT, SIGTERM

try:
    import dbus_next  # noqa: F401
except ImportError:  # Debian's package, when another Python runs this
    sys.path.append("/usr/lib/python3/dist-packages")
from dbus_next import Message, MessageType, Variant
from dbus_next.aio import MessageBus
from dbus_next.constants import PropertyAccess
from dbus_next.service import ServiceInterface, dbus_property, method, signal

WATCHER = "org.kde.StatusNotifierWatcher"
NOTIFICATIONS = "org.freedesktop.Notifications"

# A session bus of the test's own: no service activation, so no notification daemon of the
# machine's is started by a call.
CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


class PrivateBus:
    def __init__(self, folder):
        path = os.path.join(folder, "bus")
        conf = os.path.join(folder, "bus.conf")
        with open(conf, "w") as f:
            f.write(CONFIG % path)
        # Its complaints (it may not raise its descriptor limit) go to a file beside the bus.
        with open(os.path.join(folder, "bus.log"), "w") as log:
            self.proc = subprocess.Popen(["dbus-daemon", "--config-file", conf, "--nofork",
                                          "--print-address"],
                                         stdout=subprocess.PIPE, stderr=log, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            raise RuntimeError("dbus-daemon did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class WatcherInterface(ServiceInterface):
    def __init__(self):
        super().__init__(WATCHER)
        self.items = []
        self.changed = asyncio.Event()

    @method()
    def RegisterStatusNotifierItem(self, service: "s"):
        self.items.append(service)
        self.changed.set()
        self.StatusNotifierItemRegistered(service)

    @method()
    def RegisterStatusNotifierHost(self, service: "s"):
        pass

    @dbus_property(access=PropertyAccess.READ)
    def RegisteredStatusNotifierItems(self) -> "as":
        return self.items

    @dbus_property(access=PropertyAccess.READ)
    def IsStatusNotifierHostRegistered(self) -> "b":
        return True

    @dbus_property(access=PropertyAccess.READ)
    def ProtocolVersion(self) -> "i":
        return 0

    @signal()
    def StatusNotifierItemRegistered(self, service) -> "s":
        return service


class NotificationsInterface(ServiceInterface):
    def __init__(self):
        super().__init__(NOTIFICATIONS)
        self.notices = []  # (app, icon, summary, body, actions, hints), in order
        self.changed = asyncio.Event()

    @method()
    def Notify(self, app: "s", replaces: "u", icon: "s", summary: "s", body: "s", actions: "as",
               hints: "a{sv}", timeout: "i") -> "u":
        self.notices.append((app, icon, summary, body, actions,
                             {k: v.value for k, v in hints.items()}))
        self.changed.set()
        return len(self.notices)

    @method()
    def GetCapabilities(self) -> "as":
        return ["actions", "body"]

    @method()
    def GetServerInformation(self) -> "ssss":
        return ["sni_host", "grimtally-tests", "1", "1.2"]

    @method()
    def CloseNotification(self, id: "u"):
        pass

    @signal()
    def ActionInvoked(self, id, key) -> "us":
        return [id, key]


class Host:
    """The watcher and the notification server, each on a connection of its own so either
    can leave the bus (a desktop restarting) without the other."""

    def __init__(self):
        self.watcher = WatcherInterface()
        self.notifications = NotificationsInterface()
        self.watcher_bus = None
        self.notify_bus = None

    async def start(self, address, watcher=True, notifications=True):
        if watcher:
            await self.start_watcher(address)
        if notifications:
            self.notify_bus = await MessageBus(bus_address=address).connect()
            self.notify_bus.export("/org/freedesktop/Notifications", self.notifications)
            await self.notify_bus.request_name(NOTIFICATIONS)

    async def start_watcher(self, address):
        self.watcher_bus = await MessageBus(bus_address=address).connect()
        self.watcher_bus.export("/StatusNotifierWatcher", self.watcher)
        await self.watcher_bus.request_name(WATCHER)

    def stop_watcher(self):
        if self.watcher_bus:
            self.watcher_bus.disconnect()
            self.watcher_bus = None

    def stop(self):
        self.stop_watcher()
        if self.notify_bus:
            self.notify_bus.disconnect()


class Item:
    """Reads a registered item the way a desktop's panel does."""

    def __init__(self, bus, service):
        self.bus = bus
        self.service = service

    async def call(self, path, interface, member, signature="", body=()):
        reply = await self.bus.call(Message(destination=self.service, path=path,
                                            interface=interface, member=member,
                                            signature=signature, body=list(body)))
        if reply.message_type == MessageType.ERROR:
            raise RuntimeError("%s.%s: %s %s" % (interface, member, reply.error_name, reply.body))
        return reply.body

    async def prop(self, name):
        body = await self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                               "ss", ["org.kde.StatusNotifierItem", name])
        return body[0].value

    async def all_props(self):
        body = await self.call("/StatusNotifierItem", "org.freedesktop.DBus.Properties",
                               "GetAll", "s", ["org.kde.StatusNotifierItem"])
        return {k: v.value for k, v in body[0].items()}

    async def layout(self):
        revision, (root_id, root_props, children) = await self.call(
            "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", [0, -1, []])
        entries = []
        for child in children:
            cid, props, _ = child.value
            entries.append((cid, {k: v.value for k, v in props.items()}))
        return revision, {k: v.value for k, v in root_props.items()}, entries

    async def click(self, entry_id):
        await self.call("/MenuBar", "com.canonical.dbusmenu", "Event", "isvu",
                        [entry_id, "clicked", Variant("i", 0), 0])

    async def activate(self):
        await self.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii",
                        [0, 0])


async def serve_forever(folder):
    bus = PrivateBus(folder)
    host = Host()
    stop = asyncio.Event()
    for sig in (SIGTERM, SIGINT):
        asyncio.get_running_loop().add_signal_handler(sig, stop.set)
    try:
        await host.start(bus.address)
        print(bus.address, flush=True)
        await stop.wait()
    finally:
        host.stop()
        bus.stop()


if __name__ == "__main__":
    asyncio.run(serve_forever(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp()))
