#include "wlroots_injector/wlroots_backend.h"

#include <algorithm>
#include <array>

#include "wayland/compositor_identity.h"
#include "wayland/session_clipboard.h"
#include "wlroots_injector/wlroots_injector.h"

namespace {

// What the input layer binds, in the order a user would miss them: the two devices, then the seat
// they sit on and the output layout absolute motion spans.
constexpr std::array<std::string_view, 4> kNeeded = {"zwlr_virtual_pointer_manager_v1",
                                                     "zwp_virtual_keyboard_manager_v1", "wl_seat",
                                                     "zxdg_output_manager_v1"};
constexpr std::string_view kDataControl = "zwlr_data_control_manager_v1";

bool announced(std::span<const WaylandGlobal> globals, std::string_view interface) {
  return std::ranges::any_of(
      globals, [&](const WaylandGlobal& global) { return global.interface == interface; });
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

BackendProbe probe_session(const ProbeEnvironment& environment, KeyMode asked) {
  if (!is_wayland_session(environment.xdg_session_type)) return BackendProbe{.keys = asked};
  auto connection = WaylandConnection::open();
  if (!connection) {
    return BackendProbe{.keys = asked, .unreachable = connection.error().message};
  }
  return probe_wlroots_globals((*connection)->globals(), environment, asked);
}

Result<std::shared_ptr<Injector>> open_session(const BackendOpenRequest& request) {
  auto connection = WaylandConnection::open();
  if (!connection) return fail(std::move(connection).error());
  auto clipboard = choose_session_clipboard(*connection, request.fallback_clipboard);
  return make_wlroots_injector(*connection, std::move(clipboard), request.keys);
}

}  // namespace

BackendProbe probe_wlroots_globals(std::span<const WaylandGlobal> globals,
                                   const ProbeEnvironment& environment, KeyMode asked) {
  BackendProbe probe;
  probe.keys = asked;  // the seat's own keymap in the physical mode
  probe.compositor = compositor_name(globals, environment.xdg_current_desktop);
  for (const std::string_view interface : kNeeded) {
    if (!announced(globals, interface)) probe.missing.emplace_back(interface);
  }
  probe.input = probe.missing.empty();
  // A compositor with either device protocol is one of the family: what it lacks is worth a hint
  // of its own. Elsewhere the generic Wayland hint names what was found.
  probe.applies = announced(globals, kNeeded[0]) || announced(globals, kNeeded[1]);
  if (probe.input && announced(globals, kDataControl)) probe.clipboard = "wayland data-control";
  if (probe.applies && !probe.input) {
    const std::string who = probe.compositor.empty() ? "The compositor" : probe.compositor;
    probe.hint = who + " lacks " + joined(probe.missing) +
                 ", which Wayland input needs. Update the compositor or enable those protocols, "
                 "or switch to an X11 session (log out, pick a non-Wayland option at the login "
                 "screen).";
  }
  return probe;
}

Backend wlroots_backend() {
  return Backend{.name = "wlroots",
                 .session = BackendSession::Wayland,
                 .probe = probe_session,
                 .open = open_session};
}
