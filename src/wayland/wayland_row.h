#pragma once
// What every Wayland backend's row does alike: ask the compositor named by WAYLAND_DISPLAY for its
// globals over the connection the probes share, and open the backend on that connection with the
// session's clipboard.

#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "injector/backend.h"
#include "wayland/wayland_connection.h"
#include "wayland/wayland_injector.h"

/// Whether `globals` hold `interface` at `version` or later.
bool announced(std::span<const WaylandGlobal> globals, std::string_view interface,
               std::uint32_t version = 1);

/// Outside a Wayland session, or when no compositor answers (`unreachable` says why), a probe
/// that does not apply; else what `decide` makes of the compositor's globals.
BackendProbe probe_wayland_session(
    const ProbeEnvironment& environment, KeyMode asked,
    const std::function<BackendProbe(std::span<const WaylandGlobal>)>& decide);

/// Opens a connection, chooses the session's clipboard on it and builds the injector over a
/// device of `kind` (see make_wayland_injector).
Result<std::shared_ptr<Injector>> open_wayland_session(const BackendOpenRequest& request,
                                                       const WaylandDeviceKind& kind);
