# Prints, as JSON, the accessible objects of the process PID's windows whose name or
# text holds NEEDLE (and whose role is ROLE, unless it is "*"): role, name, text and
# their box on the screen, and the shortcut text shown beside the label that names it (a menu
# item's). The real window's page is seen the way a screen reader sees it.
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

pid, role, needle = int(sys.argv[1]), sys.argv[2], sys.argv[3]
found = []


def text_of(node):
    t = node.get_text_iface()
    return t.get_text(0, t.get_character_count()) if t else ""


def shortcut_of(node):
    try:
        relations = node.get_relation_set() or []
    except Exception:  # a node gone while it was read
        return ""
    for relation in relations:
        if relation.get_relation_type() != Atspi.RelationType.LABELLED_BY:
            continue
        for i in range(relation.get_n_targets()):
            label = relation.get_target(i)
            box = label.get_parent() if label else None
            for j in range(box.get_child_count() if box else 0):
                other = box.get_child_at_index(j)
                if other and other != label and other.get_role_name() == "label":
                    return text_of(other)
    return ""


def walk(node, depth):
    try:
        name, kind, text = node.get_name() or "", node.get_role_name(), text_of(node)
    except Exception:  # a node gone while it was read
        return
    if (role == "*" or kind == role) and (needle in name or needle in text):
        box = node.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
        found.append({"role": kind, "name": name, "text": text, "shortcut": shortcut_of(node), "x": box.x, "y": box.y, "width": box.width, "height": box.height})
    if depth < 80:
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child:
                walk(child, depth + 1)


desktop = Atspi.get_desktop(0)
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app and app.get_process_id() == pid:
        walk(app, 0)
print(json.dumps(found))
