#include "permissions/probe.h"

#include <algorithm>
#include <string>
#include <vector>

#include "permissions/wayland_hint.h"

namespace {

const Backend* first_row(std::span<const Backend> rows, BackendSession session) {
  for (const Backend& row : rows) {
    if (row.session == session) return &row;
  }
  return nullptr;
}

}  // namespace

PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    std::span<const Backend> rows, KeyMode keys) {
  PermissionReport report;
  // X11 stands in for a Wayland session's missing input backend (through Xwayland) and lends it
  // its clipboard.
  const Backend* x11 = first_row(rows, BackendSession::X11);
  const auto probe_x11 = [&](KeyMode asked) {
    return x11 != nullptr ? x11->probe(environment, asked) : BackendProbe{.keys = asked};
  };
  const auto note_keys = [&](KeyMode in_force) {
    if (keys != KeyMode::Us) report.keys = in_force;
  };
  if (!is_wayland_session(environment.xdg_session_type)) {
    const BackendProbe probe = probe_x11(keys);
    report.x11_inject = probe.input;
    note_keys(probe.keys);
    return report;
  }
  report.x11_inject = false;
  std::vector<BackendProbe> found;
  const Backend* serving = nullptr;
  const Backend* first_applicable = nullptr;
  for (const Backend& row : rows) {
    if (row.session != BackendSession::Wayland) continue;
    found.push_back(row.probe(environment, keys));
    if (first_applicable == nullptr && found.back().applies) first_applicable = &row;
    if (found.back().input) {
      serving = &row;
      break;
    }
  }
  report.wayland_inject = serving != nullptr;
  if (serving != nullptr) {
    const BackendProbe& probe = found.back();
    report.wayland_backend = serving->name;
    report.clipboard = probe.clipboard.has_value() || probe_x11(KeyMode::Us).clipboard.has_value();
    note_keys(probe.keys);
    return report;
  }
  // Without a Wayland input backend the X11 injector through Xwayland serves input and clipboard.
  const BackendProbe fallback = probe_x11(keys);
  report.clipboard = fallback.clipboard.has_value();
  note_keys(fallback.keys);
  report.hint = wayland_hint(found);
  // The row the hint speaks for decides whether input is missing or only waits for the user.
  if (first_applicable != nullptr) {
    const auto probe =
        std::find_if(found.begin(), found.end(), [](const BackendProbe& p) { return p.applies; });
    if (probe->needs_consent) report.awaiting_consent = first_applicable->name;
  }
  return report;
}

PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input,
                                    const std::function<WaylandProbe()>& inspect_wayland) {
  std::optional<WaylandProbe> wayland;
  if (is_wayland_session(environment.xdg_session_type)) wayland = inspect_wayland();
  const std::string name(wayland ? wayland->input_backend.value_or("") : "");
  const Backend rows[] = {
      {.name = name,
       .session = BackendSession::Wayland,
       .probe =
           [&](const ProbeEnvironment&, KeyMode asked) {
             BackendProbe probe{.keys = asked};
             probe.input = probe.applies = wayland && wayland->input_backend.has_value();
             if (probe.input && wayland->clipboard) probe.clipboard = "wayland";
             return probe;
           }},
      {.name = "x11",
       .session = BackendSession::X11,
       .probe =
           [&](const ProbeEnvironment& env, KeyMode asked) {
             BackendProbe probe{.keys = asked};
             if (!env.display || env.display->empty()) return probe;
             probe.clipboard = "x11";
             probe.applies = !is_wayland_session(env.xdg_session_type);
             if (probe.applies) probe.input = display_accepts_input();
             return probe;
           }},
  };
  return decide_permissions(environment, rows);
}

PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input) {
  return decide_permissions(environment, display_accepts_input, [] { return WaylandProbe{}; });
}

PermissionReport probe_permissions(std::span<const Backend> rows, KeyMode keys) {
  return decide_permissions(read_probe_environment(), rows, keys);
}
