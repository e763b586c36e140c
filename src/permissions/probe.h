#pragma once
#include <functional>
#include <optional>
#include <string_view>

#include "permissions/permission_report.h"

/// The environment the probe decides on; empty optionals stand for unset (or not UTF-8) variables.
struct ProbeEnvironment {
  std::optional<std::string_view> xdg_session_type;
  std::optional<std::string_view> display;
};

/// True when XDG_SESSION_TYPE says wayland (ASCII case ignored, exactly seven characters).
bool is_wayland_session(std::optional<std::string_view> xdg_session_type) noexcept;

/// Reads XDG_SESSION_TYPE and DISPLAY from the process environment.
ProbeEnvironment read_probe_environment();

/// What a Wayland session offers the probe: an input backend that works (by name), a clipboard.
struct WaylandProbe {
  std::optional<std::string_view> input_backend;
  bool clipboard = false;
};

/// The probe's rules with the display test passed in. A Wayland session or an unset or empty
/// DISPLAY fails x11_inject without calling `display_accepts_input`; otherwise its answer decides.
/// On a Wayland session `inspect_wayland` decides wayland_inject; the clipboard works through
/// DISPLAY (Xwayland), or through data-control beside a Wayland input backend. The other checks are
/// not applicable and `os` is "linux".
PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input,
                                    const std::function<WaylandProbe()>& inspect_wayland);
/// The same with a Wayland session that offers nothing.
PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input);

/// Probes afresh whether a synthetic pointer event reaches the display: a private connection,
/// a relative (0,0) motion, then disconnect; on a Wayland session, one registry round trip on a
/// private connection to the compositor instead. Never fails, never ends the process; blocks while
/// the display is asked. Safe to call from any thread; at most a few probes talk to the display at
/// once so that the server's client limit never decides the answer.
PermissionReport probe_permissions();
