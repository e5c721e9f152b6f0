#!/usr/bin/env python3
"""Stand-ins for the desktop's tray host and notification server on the session bus.

Records every tray registration and every Notify call as one JSON line in the
file named by the first argument, so that the test can read what the program did.
"""
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

RECORD = open(sys.argv[1], "a", buffering=1)


def record(**entry):
    RECORD.write(json.dumps(entry) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.items = []
        super().__init__(bus, "/StatusNotifierWatcher")

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        record(kind="tray", service=str(service), sender=str(sender))

    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if name == "IsStatusNotifierHostRegistered":
            return dbus.Boolean(True)
        if name == "ProtocolVersion":
            return dbus.Int32(0)
        if name == "RegisteredStatusNotifierItems":
            return dbus.Array(self.items, signature="s")
        raise dbus.exceptions.DBusException("no such property")


class Notifications(dbus.service.Object):
    def __init__(self, bus):
        self.next_id = 1
        super().__init__(bus, "/org/freedesktop/Notifications")

    @dbus.service.method("org.freedesktop.Notifications", out_signature="as")
    def GetCapabilities(self):
        return ["body", "body-markup"]

    @dbus.service.method("org.freedesktop.Notifications", out_signature="ssss")
    def GetServerInformation(self):
        return ("stub", "tests", "1", "1.2")

    @dbus.service.method("org.freedesktop.Notifications", in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, icon, summary, body, actions, hints, timeout):
        record(kind="toast", app=str(app_name), summary=str(summary), body=str(body))
        self.next_id += 1
        return self.next_id

    @dbus.service.method("org.freedesktop.Notifications", in_signature="u")
    def CloseNotification(self, notification_id):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    names = [
        dbus.service.BusName("org.kde.StatusNotifierWatcher", bus),
        dbus.service.BusName("org.freedesktop.Notifications", bus),
    ]
    objects = [Watcher(bus), Notifications(bus)]
    record(kind="ready")
    GLib.MainLoop().run()
    del names, objects


if __name__ == "__main__":
    main()
