#!/usr/bin/env python3
"""Places mutter's monitors where a test wants them, as the desktop's display settings would:
arrange_monitors.py CONNECTOR:X:Y ... (each monitor at its current mode, scale 1)."""
import sys

import dbus

DC = "org.gnome.Mutter.DisplayConfig"


def main():
    wanted = {}
    for arg in sys.argv[1:]:
        connector, x, y = arg.split(":")
        wanted[connector] = (int(x), int(y))
    bus = dbus.SessionBus()
    config = dbus.Interface(bus.get_object(DC, "/org/gnome/Mutter/DisplayConfig"), DC)
    serial, monitors, _logical, _props = config.GetCurrentState()
    logical = []
    primary = True
    for (connector, _vendor, _product, _serial), modes, _mprops in monitors:
        if str(connector) not in wanted:
            continue
        current = next(m for m in modes if m[6].get("is-current", False))
        x, y = wanted[str(connector)]
        logical.append((dbus.Int32(x), dbus.Int32(y), dbus.Double(1.0), dbus.UInt32(0),
                        dbus.Boolean(primary),
                        [(connector, current[0], dbus.Dictionary({}, signature="sv"))]))
        primary = False
    config.ApplyMonitorsConfig(serial, dbus.UInt32(1), logical,
                               dbus.Dictionary({}, signature="sv"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
