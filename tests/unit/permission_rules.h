#pragma once
// The permission report's rules over two stand-in rows, for tests that script the display's and
// the compositor's answers instead of asking a real one.

#include <functional>
#include <optional>
#include <string_view>

#include "injector/probe_environment.h"
#include "permissions/permission_report.h"

/// What a Wayland session offers a test of the rules: an input backend that works (by name), a
/// clipboard beside it.
struct WaylandProbe {
  std::optional<std::string_view> input_backend;
  bool clipboard = false;
};

/// The rules with the display test and the compositor's answer passed in: an unset or empty
/// DISPLAY, or a Wayland session, fails x11_inject without calling `display_accepts_input`;
/// `inspect_wayland` is called once on a Wayland session only.
PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input,
                                    const std::function<WaylandProbe()>& inspect_wayland);
/// The same with a Wayland session that offers nothing.
PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input);
