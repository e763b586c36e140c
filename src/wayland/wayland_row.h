#pragma once
// What every Wayland backend's row does alike: ask the compositor named by WAYLAND_DISPLAY for its
// globals over a connection of its own, and open the backend on a fresh connection with the
// session's clipboard.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "injector/backend.h"
#include "wayland/wayland_connection.h"

/// Whether `globals` hold `interface` at `version` or later.
bool announced(std::span<const WaylandGlobal> globals, std::string_view interface,
               std::uint32_t version = 1);

/// Outside a Wayland session, or when no compositor answers (`unreachable` says why), a probe
/// that does not apply; else what `decide` makes of the compositor's globals.
BackendProbe probe_wayland_session(
    const ProbeEnvironment& environment, KeyMode asked,
    const std::function<BackendProbe(std::span<const WaylandGlobal>)>& decide);

/// How a Wayland backend builds its injector on a connection not yet started.
using MakeWaylandInjector = Result<std::shared_ptr<Injector>> (*)(
    std::shared_ptr<WaylandConnection>, std::unique_ptr<ClipboardLayer>, KeyMode);

/// Opens a connection, chooses the session's clipboard on it and builds the injector.
Result<std::shared_ptr<Injector>> open_wayland_session(const BackendOpenRequest& request,
                                                       MakeWaylandInjector make);
