#pragma once
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "injector/backend.h"
#include "injector/probe_environment.h"
#include "keys/key_mode.h"
#include "permissions/permission_report.h"

/// The probe's rules over the backends' rows. On a Wayland session the Wayland rows are probed in
/// order until one has input: it decides wayland_inject and names wayland_backend; x11_inject is
/// false (XTest under Xwayland reports success while Wayland windows get nothing). The clipboard
/// then works through the X11 row (Xwayland's DISPLAY), or through the serving row's own. Without
/// a working row the report carries the hint built from what the rows found. Elsewhere the first
/// X11 row decides x11_inject. `keys` other than the default fills the report's key mode from the
/// row that would serve. `os` is "linux".
PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    std::span<const Backend> rows, KeyMode keys = KeyMode::Us);

/// What a Wayland session offers a test of the rules: an input backend that works (by name), a
/// clipboard beside it.
struct WaylandProbe {
  std::optional<std::string_view> input_backend;
  bool clipboard = false;
};

/// The rules with the display test and the compositor's answer passed in, for tests: an unset or
/// empty DISPLAY, or a Wayland session, fails x11_inject without calling `display_accepts_input`;
/// `inspect_wayland` is called once on a Wayland session only.
PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input,
                                    const std::function<WaylandProbe()>& inspect_wayland);
/// The same with a Wayland session that offers nothing.
PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input);

/// Probes afresh, over `rows`, whether synthetic input reaches the desktop (see the rows' probes:
/// on X11 a private connection and a relative (0,0) motion; on Wayland one registry round trip on
/// a private connection to the compositor). Never fails, never ends the process; blocks while the
/// display is asked. Safe to call from any thread.
PermissionReport probe_permissions(std::span<const Backend> rows, KeyMode keys = KeyMode::Us);
