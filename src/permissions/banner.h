#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "permissions/permission_report.h"

/// Appends spaces until `text` is `width` visible characters wide (escape sequences from ESC to
/// the next 'm' count as zero when `colour` is set); a wider text is returned unchanged.
std::string pad_visible(std::string_view text, std::size_t width, bool colour);

/// The 59-column boxed report, without a trailing newline. `xdg_session_type` is XDG_SESSION_TYPE
/// as read from the environment (nullopt when unset or not UTF-8); it picks the X11 hint.
std::string render_permission_banner(const PermissionReport& report, bool colour,
                                     std::optional<std::string_view> xdg_session_type);
