"""A small desktop notification service for tests, on the session bus named
by DBUS_SESSION_BUS_ADDRESS: it owns org.freedesktop.Notifications, writes
every Notify call as one JSON line to LOG, and with --invoke ACTION emits
ActionInvoked(id, ACTION) for each notification right after answering it.
Writes READY once it owns the name.

    notification_service.py LOG READY [--invoke ACTION]
"""

import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log, invoke):
        super().__init__(bus, PATH)
        self.log = log
        self.invoke = invoke
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        notification_id = self.next_id
        self.next_id += 1
        with open(self.log, "a") as f:
            f.write(json.dumps({"id": notification_id, "app_name": str(app_name),
                                "app_icon": str(app_icon), "summary": str(summary),
                                "body": str(body), "actions": [str(a) for a in actions],
                                "timeout": int(timeout)}) + "\n")
        if self.invoke:
            GLib.timeout_add(100, self._invoke, notification_id)
        return dbus.UInt32(notification_id)

    def _invoke(self, notification_id):
        self.ActionInvoked(dbus.UInt32(notification_id), self.invoke)
        return False

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return ["actions", "body"]

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test-notifications", "Quillet tests", "1", "1.2")

    @dbus.service.method(NAME, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        self.NotificationClosed(dbus.UInt32(notification_id), dbus.UInt32(3))

    @dbus.service.signal(NAME, signature="us")
    def ActionInvoked(self, notification_id, action_key):
        pass

    @dbus.service.signal(NAME, signature="uu")
    def NotificationClosed(self, notification_id, reason):
        pass


def main():
    log, ready = sys.argv[1], sys.argv[2]
    invoke = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--invoke" else ""
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    service = Notifications(bus, log, invoke)
    with open(ready, "w") as f:
        f.write("ready\n")
    GLib.MainLoop().run()
    del name, service


if __name__ == "__main__":
    main()
