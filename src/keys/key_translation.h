#pragma once
// HID Keyboard/Keypad usages (page 0x07) to the X11 keys the desktop injector sends.

#include <cstdint>
#include <optional>

/// What a usage turns into: a character (its keysym is its code point, all of them Latin-1) or
/// an X11 keysym for a key that produces no character.
struct KeyTarget {
  enum class Kind : std::uint8_t { Character, Keysym };
  Kind kind;
  std::uint32_t value;

  static constexpr KeyTarget character(char32_t c) { return {Kind::Character, c}; }
  static constexpr KeyTarget keysym(std::uint32_t sym) { return {Kind::Keysym, sym}; }
  /// The X11 keysym of the target.
  [[nodiscard]] constexpr std::uint32_t keysym_value() const { return value; }
  friend constexpr bool operator==(KeyTarget, KeyTarget) = default;
};

/// The key for a bare usage ID: unshifted US-layout characters for printable keys, keysyms for
/// the rest. Pure and constant-time. The whole 32-bit value counts: a usage carrying a page
/// number in its upper bits matches nothing. nullopt for usages with no X11 key, which must
/// not be sent at all (sending the number as a keysym would type an unrelated key).
std::optional<KeyTarget> hid_usage_to_key(std::uint32_t hid_usage) noexcept;
