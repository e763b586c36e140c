#pragma once
// The X11 backend's row: libxdo/XTest for input, the X11 CLIPBOARD selection for the clipboard.
// It also serves a Wayland session whose compositor offers no input backend (through Xwayland),
// and lends its clipboard to Wayland backends that bring none.

#include <functional>

#include "injector/backend.h"

Backend x11_backend();

/// The probe's rules with the display test passed in: an unset or empty DISPLAY fails input
/// without calling `display_accepts_input`. In the physical key mode `evdev_keycodes` tells
/// whether the display's keycodes are evdev ones (nullopt: it could not be asked).
BackendProbe probe_x11(const ProbeEnvironment& environment, KeyMode asked,
                       const std::function<bool()>& display_accepts_input,
                       const std::function<std::optional<bool>()>& evdev_keycodes);
