#include "kwin_injector/kwin_backend.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "kwin_injector/fake_input_entry.h"
#include "kwin_injector/kwin_injector.h"
#include "wayland/compositor_identity.h"
#include "wayland/session_clipboard.h"

namespace {

// What the input layer binds, in the order a user would miss them.
constexpr std::array<std::string_view, 3> kNeeded = {"org_kde_kwin_fake_input", "wl_seat",
                                                     "zxdg_output_manager_v1"};
// Keys arrived in fake input's version 4.
constexpr std::uint32_t kFakeInputVersion = 4;
constexpr std::string_view kDataControl = "zwlr_data_control_manager_v1";

bool announced(std::span<const WaylandGlobal> globals, std::string_view interface,
               std::uint32_t version = 1) {
  return std::ranges::any_of(globals, [&](const WaylandGlobal& global) {
    return global.interface == interface && global.version >= version;
  });
}

std::vector<std::string> interfaces_of(std::span<const WaylandGlobal> globals) {
  std::vector<std::string> names;
  names.reserve(globals.size());
  for (const WaylandGlobal& global : globals) names.push_back(global.interface);
  return names;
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
  const auto globals = (*connection)->globals();
  const auto hint = kwin::fake_input_hint_here(interfaces_of(globals));
  return probe_kwin_globals(globals, environment, asked, hint.value_or(""));
}

Result<std::shared_ptr<Injector>> open_session(const BackendOpenRequest& request) {
  auto connection = WaylandConnection::open();
  if (!connection) return fail(std::move(connection).error());
  auto clipboard = choose_session_clipboard(*connection, request.fallback_clipboard);
  return make_kwin_injector(*connection, std::move(clipboard), request.keys);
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
                     ? "KWin offers no " + joined(probe.missing) +
                           ", which input on KDE Plasma needs. Update Plasma (5.27 or later), or "
                           "switch to an X11 session (log out, pick a non-Wayland option at the "
                           "login screen)."
                     : std::string(entry_hint);
  }
  return probe;
}

Backend kwin_backend() {
  return Backend{.name = "kde",
                 .session = BackendSession::Wayland,
                 .probe = probe_session,
                 .open = open_session};
}
