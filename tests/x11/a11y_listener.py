#!/usr/bin/python3
# A listener on the accessibility bus, as a screen reader is one: it registers for the events
# that carry a text field's contents and prints one line per event, "TYPE|ROLE|NAME|DATA|TEXT"
# (DATA: what the event itself carries; TEXT: what the object's text interface gives when asked
# now). It prints "READY" once registered and stops when its stdin closes.
import sys
import threading

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

EVENTS = [
    "object:text-changed",
    "object:text-changed:insert",
    "object:text-changed:delete",
    "object:text-caret-moved",
    "object:text-selection-changed",
    "object:property-change:accessible-name",
    "object:property-change:accessible-value",
    "object:property-change:accessible-description",
    "object:state-changed:focused",
]


def clean(value):
    return str(value).replace("\n", "\\n").replace("|", "\\|")


def on_event(event):
    source = event.source
    role = name = text = ""
    try:
        role = source.get_role_name()
        name = source.get_name()
    except Exception as failure:  # the object may be gone already
        role = "?%s" % failure
    try:
        iface = source.get_text_iface()
        if iface is not None:
            text = Atspi.Text.get_text(source, 0, Atspi.Text.get_character_count(source))
    except Exception:
        pass
    data = event.any_data if event.any_data is not None else ""
    print("|".join(clean(x) for x in (event.type, role, name, data, text)), flush=True)


def main():
    Atspi.init()
    listener = Atspi.EventListener.new(on_event)
    for event_type in EVENTS:
        listener.register(event_type)
    loop = GLib.MainLoop()

    def wait_for_stdin():
        sys.stdin.read()
        GLib.idle_add(loop.quit)

    threading.Thread(target=wait_for_stdin, daemon=True).start()
    print("READY", flush=True)
    loop.run()


if __name__ == "__main__":
    main()
