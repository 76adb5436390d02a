#!/usr/bin/python3
"""Prints, as one JSON document, what the accessibility bus shows of one process's windows: for every
top-level frame its name and the flattened tree of its nodes (role, name, text, screen box, states).

    a11y_dump.py PID

Run it with the DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR that the process was started with. It
runs in a process of its own so that every look is fresh (the accessibility library caches).
"""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

STATES = {"showing": Atspi.StateType.SHOWING, "visible": Atspi.StateType.VISIBLE,
          "focused": Atspi.StateType.FOCUSED, "enabled": Atspi.StateType.ENABLED,
          "active": Atspi.StateType.ACTIVE}


def text_of(node):
    try:
        t = node.get_text_iface()
    except Exception:
        return None
    if t is None:
        return None
    try:
        return t.get_text(0, t.get_character_count())
    except Exception:
        return None


def box_of(node):
    try:
        e = node.get_extents(Atspi.CoordType.SCREEN)
        return [e.x, e.y, e.width, e.height]
    except Exception:
        return None


def walk(node, depth, out):
    if node is None or depth > 80:
        return
    try:
        states = node.get_state_set()
        out.append({
            "role": node.get_role_name(),
            "name": node.get_name() or "",
            "text": text_of(node),
            "box": box_of(node),
            "depth": depth,
            "states": [k for k, s in STATES.items() if states.contains(s)],
        })
        for i in range(node.get_child_count()):
            walk(node.get_child_at_index(i), depth + 1, out)
    except Exception as e:  # a node that went away while we looked
        out.append({"role": "error", "name": str(e), "text": None, "box": None, "depth": depth, "states": []})


def main():
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    frames = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            if app.get_process_id() != pid:
                continue
        except Exception:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is None:
                continue
            nodes = []
            walk(frame, 0, nodes)
            frames.append({"name": frame.get_name() or "", "nodes": nodes})
    json.dump(frames, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
