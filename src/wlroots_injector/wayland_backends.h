#pragma once
// The Wayland backends this program knows, and what the running session offers of them. A new
// backend (a compositor's own fake-input protocol, the desktop portal) is a folder of its own
// beside this one plus one row in the table of wayland_backends.cpp; sessions never learn which
// backend runs.

#include <memory>
#include <optional>
#include <string_view>

#include "injector/clipboard_layer.h"
#include "injector/injector.h"
#include "injector/key_mode.h"
#include "support/error.h"
#include "wayland/wayland_connection.h"

/// An input backend: its name as the banner shows it, whether a connection's globals offer it,
/// and how to build the injector on that connection (not yet started) with a clipboard.
struct WaylandInputBackend {
  std::string_view name;
  bool (*offered_by)(const WaylandConnection&);
  Result<std::shared_ptr<Injector>> (*make)(std::shared_ptr<WaylandConnection>,
                                            std::unique_ptr<ClipboardLayer>, KeyMode);
};

/// The first input backend `connection` offers, in order of preference; nullptr when none.
const WaylandInputBackend* offered_input_backend(const WaylandConnection& connection);

/// Whether `connection` offers a clipboard that works without focus (data-control).
bool offers_wayland_clipboard(const WaylandConnection& connection);
/// Opens that clipboard on `connection` (before its event thread starts).
Result<std::unique_ptr<ClipboardLayer>> open_wayland_clipboard(
    std::shared_ptr<WaylandConnection> connection);

/// What a Wayland session offers, learnt from one registry round trip on a connection of its own.
struct WaylandSessionOffer {
  bool reachable = false;                 // a compositor answered on WAYLAND_DISPLAY
  std::optional<std::string_view> input;  // the input backend's name
  bool clipboard = false;                 // data-control is offered
};
WaylandSessionOffer inspect_wayland_session();
