#pragma once
// Real input on KDE Plasma (KWin) through its fake-input protocol, with the same semantics as the
// other backends. KWin reads keys in its own keymap, which fake input cannot change: the default
// key mode finds the key that types each usage's US character there, and text is typed with the
// keys that layout has, a text holding a character it lacks being refused before anything is
// typed.

#include <memory>
#include <string_view>

#include "injector/clipboard_layer.h"
#include "injector/injector.h"
#include "keys/key_mode.h"
#include "support/error.h"
#include "wayland/wayland_connection.h"

namespace targets {
inline constexpr std::string_view kwin_injector = "quorvane_rc_stub::kwin_injector";
}  // namespace targets

/// Whether `connection` offers KWin's fake input (version 4) with a seat and the output layout.
bool kwin_fake_input_offered(const WaylandConnection& connection);

/// Builds the KWin injector on `connection` (not yet started) for key mode `mode`, starts the
/// connection's event thread and logs the "ready" line.
Result<std::shared_ptr<Injector>> make_kwin_injector(std::shared_ptr<WaylandConnection> connection,
                                                     std::unique_ptr<ClipboardLayer> clipboard,
                                                     KeyMode mode);
