#!/usr/bin/python3
"""What a screen reader finds of the tracker on the desktop's accessibility bus.

atspi-probe.py list              prints, as JSON, the applications on the bus and
                                 every push button, toggle, entry, heading, check
                                 box, live status and timer of the tracker's
                                 window, by role and name (a status or timer with
                                 its text and its "live" politeness); waits up to
                                 20 s for the page to show up
atspi-probe.py press NAME        runs the default action of the push button
                                 called NAME, as an assistive technology would

Uses the GObject introspection bindings of libatspi, the library that Orca
and the other AT-SPI clients of the desktop are built on.
"""
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

APP_NAMES = ("kelvane-tracker", "Kelvane Tracker")
ROLES = {
    Atspi.Role.PUSH_BUTTON: "button",
    # A button that opens a menu or a list: this WebKit gives it the role of
    # a combo box on AT-SPI.
    Atspi.Role.PUSH_BUTTON_MENU: "popup button",
    Atspi.Role.COMBO_BOX: "popup button",
    Atspi.Role.TOGGLE_BUTTON: "toggle",
    Atspi.Role.ENTRY: "entry",
    Atspi.Role.PASSWORD_TEXT: "password",
    Atspi.Role.HEADING: "heading",
    Atspi.Role.CHECK_BOX: "checkbox",
    Atspi.Role.STATUS_BAR: "status",
    Atspi.Role.TIMER: "timer",
    Atspi.Role.FRAME: "frame",
    Atspi.Role.DOCUMENT_WEB: "document",
}
# The page's tree is small; the bound only stops a runaway walk.
MAX_NODES = 5000


def applications():
    desktop = Atspi.get_desktop(0)
    return [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]


def tracker():
    for app in applications():
        if app is not None and app.get_name() in APP_NAMES:
            return app
    return None


def walk(root):
    """Every object under root, depth first, with at most MAX_NODES."""
    stack, seen = [root], 0
    while stack and seen < MAX_NODES:
        node = stack.pop()
        if node is None:
            continue
        seen += 1
        yield node
        try:
            count = node.get_child_count()
        except gi.repository.GLib.Error:
            continue
        stack.extend(node.get_child_at_index(i) for i in reversed(range(count)))


def text_of(node):
    """The text a live region would announce: its own and its children's."""
    parts = []
    for child in walk(node):
        text = child.get_text_iface()
        if text is not None:
            parts.append(text.get_text(0, text.get_character_count()))
    return " ".join(p.strip() for p in parts if p.strip())


def listing(app):
    found = []
    for node in walk(app):
        try:
            role = node.get_role()
        except gi.repository.GLib.Error:
            continue
        if role in ROLES:
            entry = {"role": ROLES[role], "name": node.get_name() or ""}
            if role in (Atspi.Role.STATUS_BAR, Atspi.Role.TIMER):
                entry["text"] = text_of(node)
                # How a screen reader is told to announce its changes.
                entry["live"] = (node.get_attributes() or {}).get("live", "")
            found.append(entry)
    return found


def main(argv):
    deadline = time.monotonic() + 20
    while True:
        app = tracker()
        objects = listing(app) if app is not None else []
        # The page's controls come from the web process once it has joined.
        if any(o["role"] == "button" and o["name"] == "Close" for o in objects) or time.monotonic() > deadline:
            break
        time.sleep(0.3)

    if argv[1:2] == ["list"]:
        json.dump({"apps": [a.get_name() for a in applications() if a], "objects": objects}, sys.stdout)
        return 0
    if argv[1:2] == ["press"] and len(argv) == 3 and app is not None:
        for node in walk(app):
            if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == argv[2]:
                action = node.get_action_iface()
                if action is None or action.get_n_actions() < 1:
                    print("no action", file=sys.stderr)
                    return 1
                return 0 if action.do_action(0) else 1
        print("no push button named " + argv[2], file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
