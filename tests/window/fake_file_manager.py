#!/usr/bin/python3
"""A stand-in file manager on the session bus: owns org.freedesktop.FileManager1 and writes each
ShowItems call's URIs to the log file given, one per line. Prints "ready" once the name is owned.
Needs the system Python with PyGObject.

Run as: fake_file_manager.py <log> [--claim-after SECONDS]
--claim-after: a file manager slow to start, claiming its name only after that many seconds.
Started by the bus itself (activation), it joins the bus that started it."""
import os
import sys
import time

from gi.repository import Gio, GLib

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""
log_path = sys.argv[1]
if sys.argv[2:3] == ["--claim-after"]:
    time.sleep(float(sys.argv[3]))
loop = GLib.MainLoop()


def on_call(connection, sender, path, interface, method, params, invocation):
    with open(log_path, "a") as log:
        for uri in params.unpack()[0]:
            log.write(f"{method} {uri}\n")
    invocation.return_value(None)


def on_bus(connection, name):
    node = Gio.DBusNodeInfo.new_for_xml(XML)
    connection.register_object("/org/freedesktop/FileManager1", node.interfaces[0], on_call)


def on_name(connection, name):
    print("ready", flush=True)


bus = Gio.BusType.STARTER if "DBUS_STARTER_ADDRESS" in os.environ else Gio.BusType.SESSION
Gio.bus_own_name(bus, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, lambda *a: loop.quit())
loop.run()
