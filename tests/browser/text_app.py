#!/usr/bin/python3
"""A small GTK text window for the end-to-end tests, on X11 or Wayland (GDK_BACKEND).

It reports on standard output, one JSON object a line: {"ready": true} once its text view has the
keyboard focus, {"text": ...} after every change of its text, and {"key": name, "down": bool} for
every key press and release it receives. It reads commands from standard input, one a line:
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
