#!/usr/bin/python3
"""A desktop notification service for the window tests, run on a private bus:

    dbus-run-session --config-file=test-session-bus.conf -- notification_recorder.py OUT [--no-service|--silent]

It takes org.freedesktop.Notifications (unless --no-service) and appends every
Notify call it receives to OUT/notifications.jsonl, one JSON object a line.
With --silent it takes each Notify call and never answers it, as a hung
notification daemon does. Once
ready it writes the bus's address to OUT/bus-address, for the program under
test to use. Debian's python3-gi (Gio) is all it needs."""

import itertools
import json
import os
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>
"""

out = sys.argv[1]
with_service = "--no-service" not in sys.argv[2:]
silent = "--silent" in sys.argv[2:]
unanswered = []  # held, so that nothing answers them for us
ids = itertools.count(1)


def say_ready():
    tmp = os.path.join(out, "bus-address.tmp")
    with open(tmp, "w") as f:
        f.write(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    os.rename(tmp, os.path.join(out, "bus-address"))


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "Notify":
        app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
        record = {"app": app, "replaces": replaces, "summary": summary, "body": body,
                  "hints": sorted(hints.keys()), "timeout": timeout}
        with open(os.path.join(out, "notifications.jsonl"), "a") as f:
            f.write(json.dumps(record) + "\n")
        if silent:
            unanswered.append(invocation)
            return
        invocation.return_value(GLib.Variant("(u)", (replaces or next(ids),)))
    elif method == "GetCapabilities":
        invocation.return_value(GLib.Variant("(as)", (["body"],)))
    elif method == "GetServerInformation":
        invocation.return_value(GLib.Variant("(ssss)", ("recorder", "quillaven-tests", "1", "1.2")))
    else:
        invocation.return_value(None)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
if with_service:
    node = Gio.DBusNodeInfo.new_for_xml(INTERFACE)
    bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
    Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE,
                                   lambda *_: say_ready(), lambda *_: sys.exit("the name is taken"))
else:
    say_ready()
GLib.MainLoop().run()
