#!/usr/bin/python3
"""A small GTK text window for the end-to-end tests, on X11 or Wayland (GDK_BACKEND).

It reports on standard output, one JSON object a line: {"ready": true} once its text view has the
keyboard focus, {"text": ...} after every change of its text, {"key": name, "down": bool} for
every key press and release, {"button": number, "down": bool} for every pointer button press and
release, and {"scroll": "up"/"down"/"left"/"right"} for every wheel step it receives. It reads commands from standard input, one a line:
"clear" empties the text (and reports it).
"""

import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def report(**fields):
    sys.stdout.write(json.dumps(fields, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class TextApp(Gtk.Window):
    def __init__(self):
        super().__init__(title="text app")
        self.set_default_size(640, 400)
        self.move(0, 0)
        self.view = Gtk.TextView()
        self.add(self.view)
        self.buffer = self.view.get_buffer()
        self.buffer.connect("changed", self.on_changed)
        self.connect("key-press-event", self.on_key, True)
        self.connect("key-release-event", self.on_key, False)
        self.view.add_events(Gdk.EventMask.SCROLL_MASK | Gdk.EventMask.SMOOTH_SCROLL_MASK)
        self.view.connect("button-press-event", self.on_button, True)
        self.view.connect("button-release-event", self.on_button, False)
        self.view.connect("scroll-event", self.on_scroll)
        self.connect("map-event", self.on_map)
        self.view.connect("focus-in-event", self.on_focus)
        self.connect("destroy", Gtk.main_quit)
        self.announced = False
        GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                          GLib.IOCondition.IN | GLib.IOCondition.HUP, self.on_command)

    def on_map(self, *_):
        # With no window manager on the X server nobody else gives the window the focus.
        self.get_window().focus(Gdk.CURRENT_TIME)
        self.view.grab_focus()
        return False

    def on_focus(self, *_):
        if not self.announced:
            self.announced = True
            report(ready=True)
        return False

    def on_changed(self, buffer):
        report(text=buffer.get_text(buffer.get_start_iter(), buffer.get_end_iter(), True))

    def on_key(self, _widget, event, down):
        report(key=Gdk.keyval_name(event.keyval), down=down)
        return False

    def on_button(self, _widget, event, down):
        # GTK also reports a second and third press as double and triple clicks: one press each.
        if event.type in (Gdk.EventType.BUTTON_PRESS, Gdk.EventType.BUTTON_RELEASE):
            report(button=event.button, down=down)
        return False

    def on_scroll(self, _widget, event):
        direction = event.direction
        if direction == Gdk.ScrollDirection.SMOOTH:
            _, dx, dy = event.get_scroll_deltas()
            if dy == 0 and dx == 0:
                return False
            direction = (Gdk.ScrollDirection.DOWN if dy > 0 else Gdk.ScrollDirection.UP) if abs(dy) >= abs(dx) \
                else (Gdk.ScrollDirection.RIGHT if dx > 0 else Gdk.ScrollDirection.LEFT)
        names = {Gdk.ScrollDirection.UP: "up", Gdk.ScrollDirection.DOWN: "down",
                 Gdk.ScrollDirection.LEFT: "left", Gdk.ScrollDirection.RIGHT: "right"}
        report(scroll=names[direction])
        return False

    def on_command(self, channel, condition):
        if condition & GLib.IOCondition.HUP:
            Gtk.main_quit()
            return False
        line = channel.readline()
        if not line:
            Gtk.main_quit()
            return False
        if line.strip() == "clear":
            self.buffer.set_text("")
        return True


TextApp().show_all()
Gtk.main()
