#pragma once
// The environment variables that tell which desktop session this process runs in.

#include <optional>
#include <string_view>

/// Empty optionals stand for unset (or not UTF-8) variables.
struct ProbeEnvironment {
  std::optional<std::string_view> xdg_session_type;
  std::optional<std::string_view> display;
  /// XDG_CURRENT_DESKTOP: colon-separated desktop names, newest first ("KDE", "GNOME", "sway").
  std::optional<std::string_view> xdg_current_desktop{};
};

/// True when XDG_SESSION_TYPE says wayland (ASCII case ignored, exactly seven characters).
bool is_wayland_session(std::optional<std::string_view> xdg_session_type) noexcept;

/// Reads XDG_SESSION_TYPE, DISPLAY and XDG_CURRENT_DESKTOP from the process environment.
ProbeEnvironment read_probe_environment();
