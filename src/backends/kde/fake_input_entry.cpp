#include "backends/kde/fake_input_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace kwin {

namespace {

constexpr std::string_view kFakeInput = "org_kde_kwin_fake_input";

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string{} : std::string(value);
}

}  // namespace

std::string fake_input_entry_path(std::string_view executable, std::string_view data_home) {
  const std::filesystem::path exe(executable);
  const std::filesystem::path dir = exe.parent_path();
  if (dir.filename() == "bin" && dir.has_parent_path()) {
    return (dir.parent_path() / "share" / "applications" / kFakeInputEntryName).string();
  }
  return (std::filesystem::path(data_home) / "applications" / kFakeInputEntryName).string();
}

bool is_kde_session(std::string_view current_desktop, std::span<const std::string> globals) {
  std::string_view rest = current_desktop;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    if (rest.substr(0, colon) == "KDE") return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::ranges::any_of(globals, [](const std::string& interface) {
    return interface.starts_with("org_kde_kwin_") || interface.starts_with("org_kde_plasma_");
  });
}

std::optional<std::string> fake_input_hint(std::string_view current_desktop,
                                           std::span<const std::string> globals,
                                           std::string_view executable, std::string_view entry_path,
                                           bool entry_exists) {
  if (std::ranges::find(globals, kFakeInput) != globals.end()) return std::nullopt;
  if (!is_kde_session(current_desktop, globals)) return std::nullopt;
  if (entry_exists) {
    return fmt::format(
        "KWin does not offer fake input to {}: {} exists, but KWin reads desktop entries when "
        "the session starts; log out and in again (and check that its Exec= is {} and its "
        "X-KDE-Wayland-Interfaces= names {})",
        executable, entry_path, executable, kFakeInput);
  }
  return fmt::format(
      "KWin offers fake input only to a program with an installed desktop entry: {} is missing. "
      "It needs Exec={} and X-KDE-Wayland-Interfaces={}; reinstall the package, or write that "
      "file, then log out and in again",
      entry_path, executable, kFakeInput);
}

std::optional<std::string> fake_input_hint_here(std::span<const std::string> globals) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string data_home = environment("XDG_DATA_HOME");
  if (data_home.empty()) data_home = environment("HOME") + "/.local/share";
  const std::string path = fake_input_entry_path(exe.string(), data_home);
  return fake_input_hint(environment("XDG_CURRENT_DESKTOP"), globals, exe.string(), path,
                         std::filesystem::exists(path, ec));
}

}  // namespace kwin
