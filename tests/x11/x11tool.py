#!/usr/bin/python3
# What the shell tests need of X that xdotool does not do, over python3-xlib:
#   close WINDOW            asks the window to close, as a window manager's close box does
#                           (the ICCCM WM_DELETE_WINDOW message), not by destroying it
#   ping WINDOW SECONDS     sends the window manager's _NET_WM_PING and prints in how many ms the
#                           program answered; exit code 1 when no answer came in time
#   ink WINDOW X Y W H      prints how much text the window shows in the rectangle of its
#                           client coordinates (sharp edges of brightness: 0 for empty cells)
#   digest WINDOW           prints a digest of the window's picture (it changes when it repaints)
import hashlib
import sys
import time

from Xlib import X, display, error
from Xlib.protocol import event


def window_of(d, text):
    return d.create_resource_object("window", int(text, 0))


def send_protocol(d, window, protocol, data):
    message = event.ClientMessage(
        window=window,
        client_type=d.intern_atom("WM_PROTOCOLS"),
        data=(32, [protocol] + data + [0] * (5 - 1 - len(data))),
    )
    return message


def close(d, window):
    message = send_protocol(d, window, d.intern_atom("WM_DELETE_WINDOW"), [X.CurrentTime])
    window.send_event(message, event_mask=X.NoEventMask)
    d.sync()


def ping(d, window, seconds):
    root = d.screen().root
    # The answer goes to the root window for the clients that select its structure notifications
    # or the redirect of its substructure; the redirect is a window manager's, which would hold
    # the program's own windows back.
    root.change_attributes(event_mask=X.StructureNotifyMask)
    d.sync()
    net_wm_ping = d.intern_atom("_NET_WM_PING")
    stamp = int(time.monotonic() * 1000) & 0xFFFFFFFF
    started = time.monotonic()
    window.send_event(send_protocol(d, window, net_wm_ping, [stamp, window.id]), event_mask=X.NoEventMask)
    d.flush()
    deadline = started + seconds
    while time.monotonic() < deadline:
        while d.pending_events():
            answer = d.next_event()
            if answer.type == X.ClientMessage and answer.window.id == root.id:
                values = answer.data[1]
                if values[0] == net_wm_ping and values[1] == stamp:
                    print(int((time.monotonic() - started) * 1000))
                    return 0
        time.sleep(0.01)
    return 1


def picture(window, x, y, width, height):
    image = window.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF)
    return image.data  # 32 bits a pixel at depth 24: blue, green, red, pad


def ink(window, x, y, width, height):
    # Text shows as sharp changes of brightness between neighbouring pixels, dark on white or
    # white on the selection's colour alike; an empty cell has them only at its borders.
    data = picture(window, x, y, width, height)
    edges = 0
    stride = width * 4
    for row in range(height):
        at = row * stride
        previous = data[at] + data[at + 1] + data[at + 2]
        for column in range(1, width):
            at += 4
            value = data[at] + data[at + 1] + data[at + 2]
            if abs(value - previous) > 3 * 60:
                edges += 1
            previous = value
    return edges


def main(argv):
    d = display.Display()
    command = argv[1]
    window = window_of(d, argv[2])
    try:
        if command == "close":
            close(d, window)
            return 0
        if command == "ping":
            return ping(d, window, float(argv[3]))
        if command == "ink":
            print(ink(window, *(int(v) for v in argv[3:7])))
            return 0
        if command == "digest":
            geometry = window.get_geometry()
            print(hashlib.sha1(picture(window, 0, 0, geometry.width, geometry.height)).hexdigest())
            return 0
    except error.XError as failure:
        print(failure, file=sys.stderr)
        return 2
    print("unknown command " + command, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
