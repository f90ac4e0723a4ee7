#!/usr/bin/python3
"""A small tray host for tests: owns org.kde.StatusNotifierWatcher on the
session bus, takes the items that register, and reads and clicks their menus
over com.canonical.dbusmenu.

Commands on stdin, one a line; every answer is one JSON line on stdout:
  layout            {"layout": <tree>}   (tree: {"id", "props", "children"})
  props             {"props": {...}}     (the item's own properties)
  click <id>        {"clicked": <id>}    (sends the Event "clicked")
  show              {"shown": true}      (draws the menu open at the screen's top left as a
                                          desktop's tray draws it, once it is drawn; needs GTK 3
                                          and a display)
  hide              {"hidden": true}
  quit
On start it prints {"ready": true}; when an item registers, {"registered": ...}.
"""
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def say(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def plain(v):
    if isinstance(v, dbus.Boolean):
        return bool(v)
    if isinstance(v, (dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32, dbus.UInt64, dbus.Byte)):
        return int(v)
    if isinstance(v, (dbus.String, dbus.ObjectPath)):
        return str(v)
    if isinstance(v, dbus.Dictionary):
        return {str(k): plain(x) for k, x in v.items()}
    if isinstance(v, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(x) for x in v]
    return v


def tree(node):
    ident, props, children = node
    return {"id": int(ident), "props": plain(props), "children": [tree(c) for c in children]}


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)
        say({"registered": name + path, "name": name, "path": path})

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, iface, prop):
        return self.GetAll(iface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, iface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }


def gtk_menu(Gtk, node):
    """The dbusmenu layout `node` (as tree() gives it) as a Gtk.Menu."""
    menu = Gtk.Menu()
    for child in node.get("children", []):
        p = child.get("props", {})
        if p.get("visible", True) is False:
            continue
        if p.get("type") == "separator":
            menu.append(Gtk.SeparatorMenuItem())
            continue
        label = p.get("label", "").replace("_", "", 1)
        if p.get("toggle-type") == "checkmark":
            entry = Gtk.CheckMenuItem(label=label)
            entry.set_active(p.get("toggle-state", 0) == 1)
        else:
            entry = Gtk.MenuItem(label=label)
        entry.set_sensitive(p.get("enabled", True))
        if child.get("children"):
            entry.set_submenu(gtk_menu(Gtk, child))
        menu.append(entry)
    menu.show_all()
    return menu


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    loop = GLib.MainLoop()

    def item():
        if not watcher.items:
            raise LookupError("no tray item has registered yet")
        name, path = watcher.items[-1]
        return bus.get_object(name, path)

    def menu():
        obj = item()
        menu_path = obj.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        return bus.get_object(watcher.items[-1][0], menu_path)

    shown = {}

    def hide_shown():
        for key in ("menu", "anchor"):
            if shown.get(key) is not None:
                shown[key].destroy()
        shown.clear()

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.split()
        try:
            if not words:
                pass
            elif words[0] == "layout":
                _, root = menu().GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
                say({"layout": tree(root)})
            elif words[0] == "props":
                props = item().GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
                say({"props": plain(props)})
            elif words[0] == "click":
                ident = int(words[1])
                menu().Event(dbus.Int32(ident), "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                             dbus_interface=MENU)
                say({"clicked": ident})
            elif words[0] == "show":
                import gi
                gi.require_version("Gtk", "3.0")
                from gi.repository import Gtk
                _, root = menu().GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
                hide_shown()
                anchor = Gtk.Window(type=Gtk.WindowType.POPUP)
                anchor.move(24, 24)
                anchor.resize(1, 1)
                anchor.show_all()
                drawn = gtk_menu(Gtk, tree(root))
                shown.update(anchor=anchor, menu=drawn)

                # Told once the menu's window is mapped and GTK's redraw (which runs before
                # idle work of low priority) has painted it.
                def on_map(*_):
                    if not shown.get("told"):
                        shown["told"] = True
                        GLib.idle_add(lambda: say({"shown": True}) and False, priority=GLib.PRIORITY_LOW)
                    return False

                drawn.get_toplevel().connect("map-event", on_map)
                drawn.popup_at_widget(anchor, 1, 1, None)
            elif words[0] == "hide":
                hide_shown()
                say({"hidden": True})
            elif words[0] == "quit":
                loop.quit()
                return False
            else:
                say({"error": "unknown command " + words[0]})
        except (dbus.DBusException, LookupError) as e:
            # Answered, and the host goes on: an exception leaving this callback would remove the
            # watch on stdin, and no later command would be answered.
            say({"error": str(e)})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    say({"ready": True})
    loop.run()
    del name


if __name__ == "__main__":
    main()
