#!/usr/bin/python3
"""A stand-in tray host for tests: owns org.kde.StatusNotifierWatcher on the
session bus, reads the menu of the first item that registers, prints its
labels and whether each can be chosen as one JSON line and clicks the item
whose label is given. Calls wait long and failures are printed, so a slow
machine shows what went wrong."""
import json
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""

click = sys.argv[1] if len(sys.argv) > 1 else ""
loop = GLib.MainLoop()
items = []


def read_menu(conn, service, path):
    try:
        click_item(conn, service, path)
    except GLib.Error as error:
        print(json.dumps({"error": error.message}), flush=True)
    loop.quit()


def click_item(conn, service, path):
    props = conn.call_sync(service, path, "org.freedesktop.DBus.Properties", "Get",
                           GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), None,
                           Gio.DBusCallFlags.NONE, 60000, None)
    menu_path = props.unpack()[0]
    layout = conn.call_sync(service, menu_path, "com.canonical.dbusmenu", "GetLayout",
                            GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 60000, None)
    _, (root_id, _, children) = layout.unpack()
    entries = [(child[0], child[1].get("label", "")) for child in children]
    enabled = [bool(child[1].get("enabled", True)) for child in children]
    print(json.dumps({"labels": [label for _, label in entries], "enabled": enabled}, ensure_ascii=False), flush=True)
    for item_id, label in entries:
        if label == click:
            conn.call_sync(service, menu_path, "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (item_id, "clicked", GLib.Variant("s", ""), 0)), None,
                           Gio.DBusCallFlags.NONE, 60000, None)


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        item = params.unpack()[0]
        service, item_path = (sender, item) if item.startswith("/") else (item, "/StatusNotifierItem")
        items.append(service + item_path)
        invocation.return_value(None)
        GLib.idle_add(lambda: read_menu(conn, service, item_path) and False)
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(conn, name):
    info = Gio.DBusNodeInfo.new_for_xml(XML)
    conn.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)


def on_name(conn, name):
    print(json.dumps({"ready": True}), flush=True)


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_bus, on_name,
                 lambda *a: loop.quit())
GLib.timeout_add_seconds(600, loop.quit)
loop.run()
