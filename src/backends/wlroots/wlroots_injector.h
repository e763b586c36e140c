#pragma once
// Real input on a wlroots compositor (sway, labwc, river, Hyprland, wayfire): the held-input core
// driving the virtual pointer and keyboard protocols, with the same semantics as on X11.

#include <memory>
#include <string_view>

#include "injector/clipboard_layer.h"
#include "injector/injector.h"
#include "keys/key_mode.h"
#include "support/error.h"
#include "wayland/wayland_connection.h"

namespace targets {
inline constexpr std::string_view wlroots_injector = "quorvane_rc_stub::wlroots_injector";
}  // namespace targets

/// Builds the wlroots injector on `connection` (not yet started) for key mode `mode`, starts the
/// connection's event thread and logs the "ready" line. `clipboard` serves the clipboard calls;
/// without one, setting fails and reading gives the empty text.
Result<std::shared_ptr<Injector>> make_wlroots_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard,
    KeyMode mode);
