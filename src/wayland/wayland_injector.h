#pragma once
// The held-input core over a Wayland device, tied to the connection the device and the clipboard
// talk on: what every Wayland backend's injector is, whatever protocol its device speaks.

#include <memory>
#include <string_view>

#include "injector/clipboard_layer.h"
#include "injector/core_injector.h"
#include "injector/injector.h"
#include "keys/key_mode.h"
#include "support/error.h"
#include "wayland/virtual_input.h"
#include "wayland/wayland_connection.h"
#include "wayland/wayland_device.h"

namespace wayland_detail {

/// Holds the connection for WaylandInjector: as its first base it outlives the core, so that the
/// connection is closed after everything that sends on it.
struct ConnectionHold {
  std::shared_ptr<WaylandConnection> connection;
};

}  // namespace wayland_detail

class WaylandInjector final : private wayland_detail::ConnectionHold, public CoreInjector {
 public:
  /// Drives `device`. `connection`, when given, is the one the device and the clipboard talk on:
  /// its event thread is stopped before anything is destroyed, and it is closed last. `mode` and
  /// `owner` say how usages become keys (see WaylandDevice). Without `clipboard`, setting the
  /// clipboard fails and reading it gives the empty text. The backend's factory logs its own
  /// "ready" line.
  WaylandInjector(std::unique_ptr<VirtualInput> device, std::unique_ptr<ClipboardLayer> clipboard,
                  std::shared_ptr<WaylandConnection> connection = nullptr,
                  KeyMode mode = KeyMode::Us, KeymapOwner owner = KeymapOwner::Client);
  /// Stops the event thread, then releases the keys still held, closes the clipboard, then the
  /// connection.
  ~WaylandInjector() override;
  /// The owner reads the connection from now on (see WaylandConnection::adopt).
  void set_owner(InjectorOwner* owner) override;
};

/// What tells one Wayland backend's injector from another's: the device it opens, who owns the
/// keymap keys are read in, and how its log names it.
struct WaylandDeviceKind {
  /// Opens the device on a connection whose event thread has not started.
  Result<std::unique_ptr<VirtualInput>> (*open)(std::shared_ptr<WaylandConnection> connection,
                                                KeyMode mode);
  KeymapOwner keymap_owner = KeymapOwner::Client;
  /// The device as an open failure names it ("wlroots_input").
  std::string_view device;
  /// The log target and the line that says input is live.
  std::string_view log_target;
  std::string_view ready_line;
};

/// Opens `kind`'s device on `connection` (not yet started), builds the injector over it for key
/// mode `mode`, starts the connection's event thread and logs the kind's "ready" line.
/// `clipboard` serves the clipboard calls; without one, setting fails and reading gives the
/// empty text.
Result<std::shared_ptr<Injector>> make_wayland_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard,
    KeyMode mode, const WaylandDeviceKind& kind);
