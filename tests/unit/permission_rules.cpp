#include "permission_rules.h"

#include <memory>
#include <string>

#include "injector/backend.h"
#include "permissions/probe.h"

namespace {

// A clipboard the X11 stand-in lends; never opened by the report.
Result<std::unique_ptr<ClipboardLayer>> unopened_clipboard() { return fail("not opened"); }

}  // namespace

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
           },
       .clipboard = unopened_clipboard},
  };
  return decide_permissions(environment, rows);
}

PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input) {
  return decide_permissions(environment, display_accepts_input, [] { return WaylandProbe{}; });
}
