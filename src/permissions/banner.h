#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "keys/key_mode.h"
#include "permissions/permission_report.h"

/// Appends spaces until `text` is `width` visible characters wide (escape sequences from ESC to
/// the next 'm' count as zero when `colour` is set); a wider text is returned unchanged.
std::string pad_visible(std::string_view text, std::size_t width, bool colour);

/// The 59-column boxed report, without a trailing newline. `xdg_session_type` is XDG_SESSION_TYPE
/// as read from the environment (nullopt when unset or not UTF-8); it picks the X11 hint. `keys`,
/// when given, is the value of a "Keys:" row after the checks (at most 35 columns).
std::string render_permission_banner(const PermissionReport& report, bool colour,
                                     std::optional<std::string_view> xdg_session_type,
                                     std::optional<std::string_view> keys = std::nullopt);

/// The "Keys:" row's value: none when the default mode was asked (the banner stays as it always
/// was); the mode in force otherwise, and why when it is not the one asked.
std::optional<std::string> keys_row_value(KeyMode asked, KeyMode in_force);
