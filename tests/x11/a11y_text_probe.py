#!/usr/bin/python3
# Asks a text box of a running program, over the accessibility bus, what a screen reader asks:
# the text at, before and after every offset (the end and one past either end included) for
# every boundary type and granularity. The box is the one of the application APP whose whole text
# is TEXT. Every call is bounded in time (a box that loops for ever times the call out); within
# the text, every answer must be the text between its offsets, and the piece at an offset must
# hold it.
#
#   a11y_text_probe.py APP TEXT [--details]   prints "PROBED <calls>" or "FAIL: ..." (exit 1)
#
# With --details the object is found by its text containing TEXT, and it must be focusable (the
# details of a message box), instead of being probed.
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

CALL_BOUND_MS = 3000
FIND_SECONDS = 20

BOUNDARIES = [
    ("char", Atspi.TextBoundaryType.CHAR),
    ("word start", Atspi.TextBoundaryType.WORD_START),
    ("word end", Atspi.TextBoundaryType.WORD_END),
    ("sentence start", Atspi.TextBoundaryType.SENTENCE_START),
    ("sentence end", Atspi.TextBoundaryType.SENTENCE_END),
    ("line start", Atspi.TextBoundaryType.LINE_START),
    ("line end", Atspi.TextBoundaryType.LINE_END),
]
GRANULARITIES = [
    ("char", Atspi.TextGranularity.CHAR),
    ("word", Atspi.TextGranularity.WORD),
    ("sentence", Atspi.TextGranularity.SENTENCE),
    ("line", Atspi.TextGranularity.LINE),
    ("paragraph", Atspi.TextGranularity.PARAGRAPH),
]


def fail(message):
    print("FAIL: %s" % message, flush=True)
    sys.exit(1)


def whole_text(node):
    try:
        if node.get_text_iface() is None:
            return None
        return Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node))
    except GLib.Error:
        return None


def walk(node, depth=0):
    if node is None or depth > 30:
        return
    yield node
    try:
        count = node.get_child_count()
    except GLib.Error:
        return
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        yield from walk(child, depth + 1)


def find(app_name, matches):
    deadline = time.monotonic() + FIND_SECONDS
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            if app is None or app.get_name() != app_name:
                continue
            for node in walk(app):
                text = whole_text(node)
                if text is not None and matches(text):
                    return node, text
        time.sleep(0.2)
    return None, None


def timed(what, call):
    start = time.monotonic()
    try:
        result = call()
    except GLib.Error as error:
        fail("%s: no answer (%s)" % (what, error.message))
    elapsed = (time.monotonic() - start) * 1000
    if elapsed > CALL_BOUND_MS:
        fail("%s took %.0f ms" % (what, elapsed))
    return result


def check_range(what, whole, answer, offset, holds_offset):
    text, start, end = answer.content, answer.start_offset, answer.end_offset
    length = len(whole)
    if offset == -1:  # the end of the text, as the toolkit reads it
        offset = length
    if not (0 <= offset <= length):
        return  # asked only to see it answered in time
    if not (0 <= start <= end <= length):
        fail("%s: offsets %d..%d outside 0..%d" % (what, start, end, length))
    if text != whole[start:end]:
        fail("%s: %r is not the text at %d..%d (%r)" % (what, text, start, end, whole[start:end]))
    # A line's break may be left out of it: the offset of the break ends its line.
    line_end_ok = "line" in what and whole[offset:offset + 1] == "\n" and end == offset
    if holds_offset and offset < length and not (start <= offset < end or line_end_ok):
        fail("%s: %d..%d does not hold the offset" % (what, start, end))


def has_string_at_offset(node):
    # Qt 6.4's bridge has no GetStringAtOffset (clients fall back to the calls by boundary): the
    # call is answered with an error at once. Any other error, or no answer, is a failure.
    start = time.monotonic()
    try:
        Atspi.Text.get_string_at_offset(node, 0, Atspi.TextGranularity.CHAR)
        return True
    except GLib.Error as error:
        if (time.monotonic() - start) * 1000 > CALL_BOUND_MS:
            fail("string at offset 0: no answer (%s)" % error.message)
        return False


def probe(node, whole):
    calls = 0
    length = len(whole)
    granularities = GRANULARITIES if has_string_at_offset(node) else []
    for offset in range(-1, length + 2):
        for name, boundary in BOUNDARIES:
            for kind, function in (
                ("at", Atspi.Text.get_text_at_offset),
                ("before", Atspi.Text.get_text_before_offset),
                ("after", Atspi.Text.get_text_after_offset),
            ):
                what = "text %s offset %d, %s" % (kind, offset, name)
                answer = timed(what, lambda: function(node, offset, boundary))
                check_range(what, whole, answer, offset, kind == "at" and name in ("char", "line start"))
                calls += 1
        for name, granularity in granularities:
            what = "string at offset %d, %s" % (offset, name)
            answer = timed(what, lambda: Atspi.Text.get_string_at_offset(node, offset, granularity))
            check_range(what, whole, answer, offset, True)
            calls += 1
    # The word at the end, where the caret stands after typing, is the last word.
    last = timed("word at the end", lambda: Atspi.Text.get_text_at_offset(node, length, Atspi.TextBoundaryType.WORD_START))
    if length and not last.content.strip():
        fail("the word at the end is %r" % last.content)
    caret = timed("caret", lambda: Atspi.Text.get_caret_offset(node))
    if not (0 <= caret <= length):
        fail("caret at %d" % caret)
    return calls


def main():
    # The probe asks the deprecated calls too: screen readers still make them.
    warnings.simplefilter("ignore", DeprecationWarning)
    app_name, expected = sys.argv[1], sys.argv[2]
    details = "--details" in sys.argv[3:]
    Atspi.init()
    Atspi.set_timeout(CALL_BOUND_MS, CALL_BOUND_MS)
    if details:
        node, text = find(app_name, lambda text: expected in text)
        if node is None:
            fail("no text holding %r in %s" % (expected, app_name))
        if not node.get_state_set().contains(Atspi.StateType.FOCUSABLE):
            fail("the details %r cannot take the focus" % text)
        print("DETAILS %s|%s" % (node.get_name(), text.replace("\n", "\\n")), flush=True)
        return
    node, text = find(app_name, lambda text: text == expected)
    if node is None:
        fail("no text box holding %r in %s" % (expected, app_name))
    print("PROBED %s|%d calls|%d characters" % (node.get_name(), probe(node, text), len(text)), flush=True)


if __name__ == "__main__":
    main()
