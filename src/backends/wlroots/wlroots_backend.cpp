#include "backends/wlroots/wlroots_backend.h"

#include <algorithm>
#include <array>

#include "backends/wlroots/wlroots_input.h"
#include "support/joined.h"
#include "wayland/compositor_identity.h"
#include "wayland/wayland_row.h"

namespace {

// What the input layer binds, in the order a user would miss them: the two devices, then the seat
// they sit on and the output layout absolute motion spans.
constexpr std::array<std::string_view, 4> kNeeded = {"zwlr_virtual_pointer_manager_v1",
                                                     "zwp_virtual_keyboard_manager_v1", "wl_seat",
                                                     "zxdg_output_manager_v1"};
constexpr std::string_view kDataControl = "zwlr_data_control_manager_v1";

Result<std::unique_ptr<VirtualInput>> open_wlroots_input(
    std::shared_ptr<WaylandConnection> connection, KeyMode mode) {
  auto input = WlrootsInput::open(std::move(connection), mode);
  if (!input) return fail(std::move(input).error());
  return std::unique_ptr<VirtualInput>(std::move(*input));
}

constexpr WaylandDeviceKind kDevice{
    .open = open_wlroots_input,
    .keymap_owner = KeymapOwner::Client,
    .device = "wlroots_input",
    .log_target = "quorvane_rc_stub::wlroots_injector",
    .ready_line = "WlrootsInjector ready \u2014 real OS input injection active (Wayland, wlroots)"};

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
    probe.hint = who + " lacks " + joined_with_and(probe.missing) +
                 ", which Wayland input needs. Update the compositor or enable those protocols, "
                 "or switch to an X11 session (log out, pick a non-Wayland option at the login "
                 "screen).";
  }
  return probe;
}

const WaylandDeviceKind& wlroots_device() { return kDevice; }

Backend wlroots_backend() {
  return Backend{
      .name = "wlroots",
      .session = BackendSession::Wayland,
      .probe =
          [](const ProbeEnvironment& environment, KeyMode asked) {
            return probe_wayland_session(
                environment, asked, [&](std::span<const WaylandGlobal> globals) {
                  return probe_wlroots_globals(globals, environment, asked);
                });
          },
      .open =
          [](const BackendOpenRequest& request) { return open_wayland_session(request, kDevice); }};
}
