#!/usr/bin/python3
"""A stand-in file manager for tests: owns org.freedesktop.FileManager1 on
the session bus, prints "ready" once it has the name and one JSON line for
every ShowItems call it receives."""
import json

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.FileManager1">
<method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
<method name="ShowItemProperties"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
</interface></node>"""


def on_call(conn, sender, path, iface, method, params, invocation):
    uris, startup = params.unpack()
    print(json.dumps({"method": method, "uris": uris, "startup": startup}), flush=True)
    invocation.return_value(None)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
    conn.register_object("/org/freedesktop/FileManager1", info, on_call, None, None)


def on_name(conn, name):
    print(json.dumps("ready"), flush=True)


def on_lost(conn, name):
    print(json.dumps({"error": "name lost"}), flush=True)
    loop.quit()


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.FileManager1", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 on_lost)
loop.run()
