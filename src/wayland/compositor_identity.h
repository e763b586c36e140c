#pragma once
// Which compositor a Wayland session runs, as far as its globals and XDG_CURRENT_DESKTOP tell:
// for the hint that says what was found when input does not work there.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wayland/wayland_connection.h"

/// "KDE Plasma", "GNOME", "weston", or else the first name in XDG_CURRENT_DESKTOP; empty when
/// neither tells. A global only one compositor family announces wins over the variable, which a
/// session started by hand may have inherited from another.
std::string compositor_name(std::span<const WaylandGlobal> globals,
                            std::optional<std::string_view> xdg_current_desktop);
