#include "permissions/wayland_hint.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kWhereItWorks =
    "Wayland input works on wlroots compositors (sway, labwc, river, Hyprland, wayfire) and on KDE "
    "Plasma 5.27 or later.";
constexpr std::string_view kSwitch =
    "switch to an X11 session (log out, pick a non-Wayland option at the login screen).";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string wayland_hint(std::span<const BackendProbe> probes) {
  for (const BackendProbe& probe : probes) {
    if (probe.applies && !probe.input && !probe.hint.empty()) return probe.hint;
  }
  std::string compositor;
  std::vector<std::string> missing;
  for (const BackendProbe& probe : probes) {
    if (compositor.empty()) compositor = probe.compositor;
    for (const std::string& interface : probe.missing) {
      if (std::ranges::find(missing, interface) == missing.end()) missing.push_back(interface);
    }
  }
  if (compositor.empty() && missing.empty()) return {};
  std::string hint;
  if (!missing.empty()) {
    hint = compositor.empty() ? "The compositor" : compositor;
    hint += " offers no ";
    hint += joined(missing);
    hint += ". ";
  }
  hint += kWhereItWorks;
  // A desktop that was recognised is named; otherwise the one most users meet this on.
  hint += compositor.empty() ? " On GNOME and elsewhere, " : " On " + compositor + ", ";
  hint += kSwitch;
  return hint;
}
