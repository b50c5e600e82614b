#!/usr/bin/python3
"""Reads a dialog's text fields through the accessibility bus, as a screen reader would.

Run as: dialog_fields.py <window title>

Prints one JSON object per showing text field of the window with that title:
{"text": ..., "focused": true|false}. Exit status 1 when no such window is on the bus.
Needs the system Python with PyGObject and the AT-SPI typelib."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def fields(node, depth, out):
    if depth > 60:  # a cycle in a broken tree must not hang the test
        return
    states = node.get_state_set()
    if node.get_role() == Atspi.Role.TEXT and states.contains(Atspi.StateType.SHOWING):
        text = node.get_text_iface()
        out.append({"text": text.get_text(0, -1) if text else "",
                    "focused": states.contains(Atspi.StateType.FOCUSED)})
    if node.get_role() in (Atspi.Role.TABLE, Atspi.Role.TREE_TABLE, Atspi.Role.TREE):
        return  # a folder's rows hold no field, and reading them all is slow
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            fields(child, depth + 1, out)


title = sys.argv[1]
desktop = Atspi.get_desktop(0)
for a in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(a)
    for w in range(app.get_child_count() if app else 0):
        window = app.get_child_at_index(w)
        if window is not None and window.get_name() == title:
            found = []
            fields(window, 0, found)
            for field in found:
                print(json.dumps(field))
            sys.exit(0)
sys.exit(1)
