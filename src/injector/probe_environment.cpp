#include "injector/probe_environment.h"

#include <cstdlib>

#include "support/utf8.h"

namespace {

std::optional<std::string_view> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

bool is_wayland_session(std::optional<std::string_view> xdg_session_type) noexcept {
  constexpr std::string_view wayland = "wayland";
  if (!xdg_session_type || xdg_session_type->size() != wayland.size()) return false;
  for (std::size_t i = 0; i < wayland.size(); ++i) {
    char c = (*xdg_session_type)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wayland[i]) return false;
  }
  return true;
}

ProbeEnvironment read_probe_environment() {
  return ProbeEnvironment{utf8_variable("XDG_SESSION_TYPE"), utf8_variable("DISPLAY"),
                          utf8_variable("XDG_CURRENT_DESKTOP")};
}
