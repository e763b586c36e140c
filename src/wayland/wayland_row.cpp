#include "wayland/wayland_row.h"

#include <algorithm>

#include "wayland/session_clipboard.h"

bool announced(std::span<const WaylandGlobal> globals, std::string_view interface,
               std::uint32_t version) {
  return std::ranges::any_of(globals, [&](const WaylandGlobal& global) {
    return global.interface == interface && global.version >= version;
  });
}

BackendProbe probe_wayland_session(
    const ProbeEnvironment& environment, KeyMode asked,
    const std::function<BackendProbe(std::span<const WaylandGlobal>)>& decide) {
  if (!is_wayland_session(environment.xdg_session_type)) return BackendProbe{.keys = asked};
  auto connection = WaylandConnection::open();
  if (!connection) {
    return BackendProbe{.keys = asked, .unreachable = connection.error().message};
  }
  return decide((*connection)->globals());
}

Result<std::shared_ptr<Injector>> open_wayland_session(const BackendOpenRequest& request,
                                                       const WaylandDeviceKind& kind) {
  auto connection = WaylandConnection::open();
  if (!connection) return fail(std::move(connection).error());
  auto clipboard = choose_session_clipboard(*connection, request.fallback_clipboard);
  return make_wayland_injector(*connection, std::move(clipboard), request.keys, kind);
}
