#!/usr/bin/python3
"""The desktop's notification area, as the end-to-end test needs it, on the session bus.

    tray.py watch <dir>          plays org.kde.StatusNotifierWatcher until killed; each item that
                                 registers is written to <dir>/items as "<bus name> <object path>"
    tray.py menu <dir>           prints the last item's tooltip and menu labels as JSON
    tray.py click <dir> <label>  clicks the menu entry with that label, as a tray host does

Debian's python3-gi; run with /usr/bin/python3.
"""

import json
import os
import sys

from gi.repository import Gio, GLib

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def watch(folder):
    items = []
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem":
            service = params.unpack()[0]
            # An item may register by object path (on the caller's connection) or by bus name.
            name, obj = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
            items.append(f"{name} {obj}")
            with open(os.path.join(folder, "items"), "a") as f:
                f.write(f"{name} {obj}\n")
            conn.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                             "StatusNotifierItemRegistered", GLib.Variant("(s)", (service,)))
        invocation.return_value(None)

    def on_get(conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
    loop = GLib.MainLoop()

    # Ready once the name is ours: a program started before that finds no watcher.
    def on_acquired(conn, name):
        open(os.path.join(folder, "ready"), "w").close()

    def on_lost(conn, name):
        loop.quit()

    Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, on_acquired,
                                   on_lost)
    loop.run()


def last_item(folder):
    with open(os.path.join(folder, "items")) as f:
        lines = [l.split() for l in f if l.strip()]
    if not lines:
        raise SystemExit("no tray item registered")
    return lines[-1]


def prop(bus, name, path, iface, key):
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get", GLib.Variant("(ss)", (iface, key)),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def menu_entries(bus, name, menu_path):
    layout = bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                           GLib.Variant("(iias)", (0, -1, [])), None, Gio.DBusCallFlags.NONE, 5000, None).unpack()[1]
    out = []

    def walk(node):
        ident, props, children = node
        if "label" in props:
            out.append({"id": ident, "label": props["label"].replace("_", ""), "enabled": props.get("enabled", True),
                        "separator": props.get("type") == "separator"})
        elif props.get("type") == "separator":
            out.append({"id": ident, "label": "", "enabled": True, "separator": True})
        for child in children:
            walk(child)

    walk(layout)
    return out


def main():
    cmd, folder = sys.argv[1], sys.argv[2]
    if cmd == "watch":
        watch(folder)
        return
    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    name, path = last_item(folder)
    iface = "org.kde.StatusNotifierItem"
    menu_path = prop(bus, name, path, iface, "Menu")
    entries = menu_entries(bus, name, menu_path)
    if cmd == "menu":
        # The indicator library shows its tooltip as the item's title.
        title = prop(bus, name, path, iface, "Title")
        print(json.dumps({"title": title, "menu": entries}))
    elif cmd == "click":
        label = sys.argv[3]
        match = [e for e in entries if e["label"] == label]
        if not match:
            raise SystemExit(f"no menu entry {label!r} in {[e['label'] for e in entries]}")
        bus.call_sync(name, menu_path, "com.canonical.dbusmenu", "Event",
                      GLib.Variant("(isvu)", (match[0]["id"], "clicked", GLib.Variant("s", ""), 0)),
                      None, Gio.DBusCallFlags.NONE, 5000, None)
        print("clicked")
    else:
        raise SystemExit(f"unknown command {cmd}")


if __name__ == "__main__":
    main()
