#pragma once
// HID Keyboard/Keypad usages (page 0x07) to Linux input key codes (KEY_*): the key positions a
// Wayland virtual keyboard sends, and, plus 8, the keycodes of an X server with evdev keycodes.

#include <cstdint>
#include <optional>

/// The Linux key code of the key position a bare usage ID names, as a USB keyboard's driver
/// reports it: right-hand modifiers are the right-hand keys, the ISO key (0x64) is KEY_102ND,
/// Non-US # (0x32) shares KEY_BACKSLASH's position, the JIS keys have theirs. nullopt when the
/// usage has no key here.
std::optional<std::uint32_t> hid_usage_to_key_position(std::uint32_t hid_usage) noexcept;

/// The same, except that right-hand modifiers give the left-hand keys, as in the default key mode
/// everywhere.
std::optional<std::uint32_t> hid_usage_to_evdev(std::uint32_t hid_usage) noexcept;

/// Whether a usage is on the keypad (Num Lock and the keypad's keys): these type their digits and
/// signs in every key mode.
bool is_keypad_usage(std::uint32_t hid_usage) noexcept;
