#include "wayland/wayland_row.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "wayland/session_clipboard.h"

namespace {

// One connection for the probes and the backend: every row on Wayland probes the same
// compositor, start-up probes several times and each greeting once more, and KWin takes about half
// a second to answer each new connection of a client it grants fake input to (it looks the
// executable up among its desktop entries), which a connection per probe paid every time. The
// probes keep theirs, a round trip on it bringing the globals announced or withdrawn since, and
// the backend that opens takes it over; later probes then ask over the backend's connection
// (which its owner reads) for as long as the backend has it, its globals as they were announced.
struct ProbeConnection {
  std::mutex mutex;
  std::shared_ptr<WaylandConnection> kept;  // not yet started
  std::weak_ptr<WaylandConnection> taken;   // the backend's, started
};

ProbeConnection& probe_connection() {
  static ProbeConnection shared;
  return shared;
}

constexpr std::chrono::seconds kProbeAnswer{2};

Result<std::vector<WaylandGlobal>> current_globals() {
  ProbeConnection& shared = probe_connection();
  std::lock_guard lock(shared.mutex);
  if (shared.kept && !shared.kept->lost() && shared.kept->roundtrip()) {
    return shared.kept->globals();
  }
  shared.kept.reset();
  if (const auto taken = shared.taken.lock(); taken && !taken->lost()) {
    if (auto answered = taken->sync(kProbeAnswer); answered) return taken->globals();
  }
  auto opened = WaylandConnection::open();
  if (!opened) return fail(std::move(opened).error());
  shared.kept = std::move(*opened);
  return shared.kept->globals();
}

// The probes' connection when it is alive and fresh (its globals are what the probes saw), else a
// new one.
Result<std::shared_ptr<WaylandConnection>> connection_to_open() {
  ProbeConnection& shared = probe_connection();
  std::lock_guard lock(shared.mutex);
  std::shared_ptr<WaylandConnection> connection = std::move(shared.kept);
  if (!connection || connection->lost() || !connection->roundtrip()) {
    auto opened = WaylandConnection::open();
    if (!opened) return fail(std::move(opened).error());
    connection = std::move(*opened);
  }
  shared.taken = connection;
  return connection;
}

}  // namespace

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
  auto globals = current_globals();
  if (!globals) return BackendProbe{.keys = asked, .unreachable = globals.error().message};
  return decide(*globals);
}

Result<std::shared_ptr<Injector>> open_wayland_session(const BackendOpenRequest& request,
                                                       const WaylandDeviceKind& kind) {
  auto connection = connection_to_open();
  if (!connection) return fail(std::move(connection).error());
  auto clipboard = choose_session_clipboard(*connection, request.fallback_clipboard);
  return make_wayland_injector(*connection, std::move(clipboard), request.keys, kind);
}
