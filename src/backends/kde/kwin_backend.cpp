#include "backends/kde/kwin_backend.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "backends/kde/fake_input_entry.h"
#include "backends/kde/kwin_input.h"
#include "support/joined.h"
#include "wayland/compositor_identity.h"
#include "wayland/wayland_row.h"

namespace {

// What the input layer binds, in the order a user would miss them.
constexpr std::array<std::string_view, 3> kNeeded = {"org_kde_kwin_fake_input", "wl_seat",
                                                     "zxdg_output_manager_v1"};
// Keys arrived in fake input's version 4.
constexpr std::uint32_t kFakeInputVersion = 4;
constexpr std::string_view kDataControl = "zwlr_data_control_manager_v1";

// KWin reads keys in its own keymap, which fake input cannot change: the key mode only decides
// which of its keys a usage presses.
Result<std::unique_ptr<VirtualInput>> open_kwin_input(std::shared_ptr<WaylandConnection> connection,
                                                      KeyMode /*mode*/) {
  auto input = kwin::KwinInput::open(std::move(connection));
  if (!input) return fail(std::move(input).error());
  return std::unique_ptr<VirtualInput>(std::move(*input));
}

constexpr WaylandDeviceKind kDevice{
    .open = open_kwin_input,
    .keymap_owner = KeymapOwner::Compositor,
    .device = "kwin_input",
    .log_target = "quorvane_rc_stub::kwin_injector",
    .ready_line =
        "KwinInjector ready \u2014 real OS input injection active (Wayland, KDE fake input)"};

std::vector<std::string> interfaces_of(std::span<const WaylandGlobal> globals) {
  std::vector<std::string> names;
  names.reserve(globals.size());
  for (const WaylandGlobal& global : globals) names.push_back(global.interface);
  return names;
}

}  // namespace

BackendProbe probe_kwin_globals(std::span<const WaylandGlobal> globals,
                                const ProbeEnvironment& environment, KeyMode asked,
                                std::string_view entry_hint) {
  BackendProbe probe;
  probe.keys = asked;  // keys are read in KWin's own keymap in either mode
  probe.compositor = compositor_name(globals, environment.xdg_current_desktop);
  if (!announced(globals, kNeeded[0], kFakeInputVersion)) probe.missing.emplace_back(kNeeded[0]);
  for (const std::string_view interface : std::span(kNeeded).subspan(1)) {
    if (!announced(globals, interface)) probe.missing.emplace_back(interface);
  }
  probe.input = probe.missing.empty();
  const std::vector<std::string> names = interfaces_of(globals);
  probe.applies =
      probe.input || kwin::is_kde_session(environment.xdg_current_desktop.value_or(""), names);
  if (probe.input && announced(globals, kDataControl)) probe.clipboard = "wayland data-control";
  if (probe.applies && !probe.input) {
    probe.hint = entry_hint.empty()
                     ? "KWin offers no " + joined_with_and(probe.missing) +
                           ", which input on KDE Plasma needs. Update Plasma (5.27 or later), or "
                           "switch to an X11 session (log out, pick a non-Wayland option at the "
                           "login screen)."
                     : std::string(entry_hint);
  }
  return probe;
}

Backend kwin_backend() {
  return Backend{
      .name = "kde",
      .session = BackendSession::Wayland,
      .probe =
          [](const ProbeEnvironment& environment, KeyMode asked) {
            return probe_wayland_session(
                environment, asked, [&](std::span<const WaylandGlobal> globals) {
                  const auto hint = kwin::fake_input_hint_here(interfaces_of(globals));
                  return probe_kwin_globals(globals, environment, asked, hint.value_or(""));
                });
          },
      .open =
          [](const BackendOpenRequest& request) { return open_wayland_session(request, kDevice); }};
}
