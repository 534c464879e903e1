#!/usr/bin/python3
# Where the controls of the program's windows lie, read from their designs (units/Unit*.ui): for
# each control with a geometry a line of tab-separated fields
#   DESIGN  OBJECT-NAME  X  Y  TEXT
# DESIGN is the file's name without .ui ("Unit1"), X Y the control's centre in the window's client
# coordinates (a child's geometry is its parent's plus its own), TEXT its text, last since it may
# be empty. The window itself has no line.
import os
import sys
import xml.etree.ElementTree as ElementTree


def geometry(widget):
    for prop in widget.findall("property"):
        if prop.get("name") == "geometry":
            rect = prop.find("rect")
            return tuple(int(rect.find(part).text) for part in ("x", "y", "width", "height"))
    return None


def text(widget):
    for prop in widget.findall("property"):
        if prop.get("name") == "text":
            string = prop.find("string")
            return (string.text or "") if string is not None else ""
    return ""


def controls(design, widget, left, top):
    for child in widget.findall("widget"):
        place = geometry(child)
        if place is None:
            continue
        x, y, width, height = place
        centre = (left + x + width // 2, top + y + height // 2)
        print("\t".join([design, child.get("name"), str(centre[0]), str(centre[1]), text(child)]))
        controls(design, child, left + x, top + y)


def main(paths):
    for path in paths:
        window = ElementTree.parse(path).getroot().find("widget")
        controls(os.path.splitext(os.path.basename(path))[0], window, 0, 0)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
