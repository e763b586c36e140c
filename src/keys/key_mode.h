#pragma once
// How a key event's HID usage becomes a key on the host, chosen by the desktop's user at start-up.

#include <cstdint>
#include <optional>
#include <string_view>

enum class KeyMode : std::uint8_t {
  /// The usage's US-layout character (or its non-character key), whatever the host's layout.
  Us,
  /// The key position the usage names; the host's own layout decides the character, as for a
  /// USB keyboard plugged into the host.
  Physical,
};

/// "us" or "physical": the option's spelling.
std::string_view to_string(KeyMode mode) noexcept;
/// The mode an option value names, exactly as to_string spells it.
std::optional<KeyMode> parse_key_mode(std::string_view text) noexcept;
