#!/usr/bin/python3
# A desktop session manager for tests: owns org.gnome.SessionManager on the
# session bus it was started on and grants what a GTK application asks of
# one: registering as a client and inhibiting idle, each inhibit with a
# cookie of its own. It writes each call as a line to the log file given:
#
#   bus ADDRESS            once the name is owned (the test waits for it)
#   RegisterClient APP_ID  -> the client's object path
#   Inhibit COOKIE FLAGS REASON
#   Uninhibit COOKIE
#   IsInhibited FLAGS
#   ...                    any other call, by its method name
#
# It ends when its standard input closes, so that it never outlives the
# test that started it (run it under dbus-run-session, which then ends the
# bus too). Debian's python3 with python3-gi.
import os
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACES = """
<node>
  <interface name="org.gnome.SessionManager">
    <method name="RegisterClient">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="UnregisterClient"><arg type="o" direction="in"/></method>
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="Uninhibit"><arg type="u" direction="in"/></method>
    <method name="IsInhibited">
      <arg type="u" direction="in"/><arg type="b" direction="out"/>
    </method>
    <method name="IsSessionRunning"><arg type="b" direction="out"/></method>
  </interface>
  <interface name="org.gnome.SessionManager.ClientPrivate">
    <method name="EndSessionResponse">
      <arg type="b" direction="in"/><arg type="s" direction="in"/>
    </method>
  </interface>
</node>
"""

log = open(sys.argv[1], "a", buffering=1)
inhibits = {}  # cookie -> flags
next_cookie = 1
clients = 0
loop = GLib.MainLoop()


def on_call(connection, sender, path, interface, method, args, invocation):
    global next_cookie, clients
    args = args.unpack()
    if method == "RegisterClient":
        clients += 1
        client = f"/org/gnome/SessionManager/Client{clients}"
        log.write(f"RegisterClient {args[0]}\n")
        connection.register_object(client, node.interfaces[1], on_call)
        invocation.return_value(GLib.Variant("(o)", (client,)))
    elif method == "Inhibit":
        cookie, next_cookie = next_cookie, next_cookie + 1
        inhibits[cookie] = args[3]
        log.write(f"Inhibit {cookie} {args[3]} {args[2]}\n")
        invocation.return_value(GLib.Variant("(u)", (cookie,)))
    elif method == "Uninhibit":
        inhibits.pop(args[0], None)
        log.write(f"Uninhibit {args[0]}\n")
        invocation.return_value(None)
    elif method == "IsInhibited":
        log.write(f"IsInhibited {args[0]}\n")
        held = any(flags & args[0] for flags in inhibits.values())
        invocation.return_value(GLib.Variant("(b)", (held,)))
    elif method == "IsSessionRunning":
        log.write("IsSessionRunning\n")
        invocation.return_value(GLib.Variant("(b)", (True,)))
    else:
        log.write(f"{method}\n")
        invocation.return_value(None)


def on_bus(connection, name):
    connection.register_object("/org/gnome/SessionManager", node.interfaces[0], on_call)


def on_name(connection, name):
    log.write(f"bus {os.environ['DBUS_SESSION_BUS_ADDRESS']}\n")


def on_name_lost(connection, name):
    sys.stderr.write("session_manager.py: cannot own " + name + "\n")
    loop.quit()


def on_input(channel, condition):
    loop.quit()
    return False


node = Gio.DBusNodeInfo.new_for_xml(INTERFACES)
Gio.bus_own_name(Gio.BusType.SESSION, "org.gnome.SessionManager", Gio.BusNameOwnerFlags.NONE,
                 on_bus, on_name, on_name_lost)
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP | GLib.IOCondition.ERR, on_input)
loop.run()
