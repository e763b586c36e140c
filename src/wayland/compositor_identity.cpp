#include "wayland/compositor_identity.h"

namespace {

bool any_global(std::span<const WaylandGlobal> globals, std::string_view prefix) {
  for (const auto& global : globals) {
    if (std::string_view(global.interface).starts_with(prefix)) return true;
  }
  return false;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string compositor_name(std::span<const WaylandGlobal> globals,
                            std::optional<std::string_view> xdg_current_desktop) {
  if (any_global(globals, "org_kde_")) return "KDE Plasma";
  if (any_global(globals, "gtk_shell1")) return "GNOME";
  if (any_global(globals, "weston_")) return "weston";
  if (!xdg_current_desktop) return {};
  const std::string_view first = xdg_current_desktop->substr(0, xdg_current_desktop->find(':'));
  if (ascii_iequal(first, "KDE")) return "KDE Plasma";
  if (ascii_iequal(first, "GNOME") || ascii_iequal(first, "ubuntu")) return "GNOME";
  return std::string(first);
}
