"""A desktop's tray on the session bus: the notification watcher with a host registered, as a
desktop that shows tray icons has it. Runs the given command while it serves and ends with it;
every item that registers is written as one line to the file given.

    /usr/bin/python3 tray_host.py <items-file> -- <command> [args...]
"""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

items_file = sys.argv[1]
command = sys.argv[sys.argv.index("--") + 1:]
items = []
loop = GLib.MainLoop()
status = [1]


def on_call(connection, sender, path, interface, method, args, invocation):
    if method == "RegisterStatusNotifierItem":
        item = args.unpack()[0]
        # An item may name only its object path; the bus name is then its sender's.
        items.append(item if item.startswith(":") or "." in item.split("/")[0] else sender + item)
        with open(items_file, "a") as out:
            out.write(items[-1] + "\n")
        connection.emit_signal(None, path, interface, "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (items[-1],)))
    invocation.return_value(None)


def on_property(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", items)
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


def on_bus(connection, name):
    info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
    connection.register_object("/StatusNotifierWatcher", info, on_call, on_property, None)


def on_name(connection, name):
    pid = GLib.spawn_async(command, flags=GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD)[0]

    def ended(pid, code):
        status[0] = 0
        loop.quit()

    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, pid, ended)


def on_lost(connection, name):
    print("tray_host: the watcher's name is taken", file=sys.stderr)
    loop.quit()


Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher",
                 Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
loop.run()
sys.exit(status[0])
