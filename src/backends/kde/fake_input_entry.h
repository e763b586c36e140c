#pragma once
// KWin offers fake input only to a program that an installed desktop entry names by its absolute
// path and grants the interface (X-KDE-Wayland-Interfaces). What a session without it needs
// told: which file is missing, and where.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kwin {

/// The desktop entry's file name, as the package installs it.
inline constexpr std::string_view kFakeInputEntryName = "quorvane-rc-stub.desktop";

/// Where the desktop entry for `executable` (an absolute path) belongs: beside its installation
/// (<prefix>/share/applications for <prefix>/bin/...), else in the user's own applications
/// folder (`data_home`, i.e. $XDG_DATA_HOME or ~/.local/share, plus "/applications").
std::string fake_input_entry_path(std::string_view executable, std::string_view data_home);

/// Whether the session is KDE Plasma's: XDG_CURRENT_DESKTOP (colon-separated) names KDE, or the
/// compositor offers KDE's own globals.
bool is_kde_session(std::string_view current_desktop, std::span<const std::string> globals);

/// The hint for a KDE session whose compositor does not offer fake input to this program:
/// nothing on another desktop or when fake input is offered. `entry_exists` tells whether the
/// file at fake_input_entry_path already exists (then KWin has not read it yet).
std::optional<std::string> fake_input_hint(std::string_view current_desktop,
                                           std::span<const std::string> globals,
                                           std::string_view executable, std::string_view entry_path,
                                           bool entry_exists);

/// The same for this process: its executable from /proc/self/exe, the environment's
/// XDG_CURRENT_DESKTOP, XDG_DATA_HOME and HOME, and whether the entry exists.
std::optional<std::string> fake_input_hint_here(std::span<const std::string> globals);

}  // namespace kwin
