#pragma once
// Real input on a wlroots compositor (sway, labwc, river, Hyprland, wayfire): the held-input core
// driving the virtual pointer and keyboard protocols, with the same semantics as on X11.

#include <memory>
#include <string_view>

#include "injector/clipboard_layer.h"
#include "injector/core_injector.h"
#include "injector/injector.h"
#include "injector/key_mode.h"
#include "support/error.h"
#include "wayland/virtual_input.h"
#include "wayland/wayland_connection.h"
#include "wlroots_injector/wlroots_input.h"  // WlrootsInput::offered_by, for the backend rows

namespace targets {
inline constexpr std::string_view wlroots_injector = "quorvane_rc_stub::wlroots_injector";
}  // namespace targets

/// Builds the wlroots injector on `connection` (not yet started) for key mode `mode`. `clipboard`
/// serves the clipboard calls; without one, setting fails and reading gives the empty text.
/// Starts the connection's event thread.
Result<std::shared_ptr<Injector>> make_wlroots_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard,
    KeyMode mode);

namespace wlroots_detail {
/// Holds the connection for WlrootsInjector: as its first base it outlives the core, so that the
/// connection is closed after everything that sends on it.
struct ConnectionHold {
  std::shared_ptr<WaylandConnection> connection;
};
}  // namespace wlroots_detail

/// The core over a WaylandDevice, tied to the connection its device and clipboard talk on.
class WlrootsInjector final : private wlroots_detail::ConnectionHold, public CoreInjector {
 public:
  /// Drives `device`; logs the "ready" line. `connection`, when given, is the one the device and
  /// the clipboard talk on: its event thread is stopped before anything is destroyed, and it is
  /// closed last. `mode` says how usages become keys: the device's keymap must be the one that
  /// mode reads keys in (the US one, or the seat's). Without `clipboard`, setting the clipboard
  /// fails and reading it gives the empty text.
  WlrootsInjector(std::unique_ptr<VirtualInput> device, std::unique_ptr<ClipboardLayer> clipboard,
                  std::shared_ptr<WaylandConnection> connection = nullptr,
                  KeyMode mode = KeyMode::Us);
  /// Stops the event thread, then releases the keys still held, closes the clipboard, then the
  /// connection.
  ~WlrootsInjector() override;
};
