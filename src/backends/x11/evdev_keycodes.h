#pragma once
// Whether the X server numbers its keys as the Linux kernel does. Only then is a key position
// (a Linux key code) an X keycode: the code plus 8. Servers with other keycodes (xfree86, a
// vendor's own) number the same key differently, so a position cannot be pressed there.

#include <string>
#include <string_view>

#include "support/error.h"

/// True for an XKB keycodes name that starts with "evdev" ("evdev+aliases(qwertz)").
bool names_evdev_keycodes(std::string_view keycodes_name) noexcept;

/// The XKB keycodes name of the display named by DISPLAY, asked on a connection of its own.
/// Fails when the display cannot be opened, has no XKB, or gives no name.
Result<std::string> x11_keycodes_name();
