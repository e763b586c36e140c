#include "keys/key_mode.h"

std::string_view to_string(KeyMode mode) noexcept {
  return mode == KeyMode::Physical ? "physical" : "us";
}

std::optional<KeyMode> parse_key_mode(std::string_view text) noexcept {
  if (text == "us") return KeyMode::Us;
  if (text == "physical") return KeyMode::Physical;
  return std::nullopt;
}
