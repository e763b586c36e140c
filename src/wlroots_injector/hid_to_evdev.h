#pragma once
// HID Keyboard/Keypad usages (page 0x07) to Linux input key codes, the codes a Wayland virtual
// keyboard sends. The same usages have a key as on X11, and they mean the same keys there.

#include <cstdint>
#include <optional>

/// The Linux key code (KEY_*) of a bare usage ID, or nullopt when the usage has no key here.
/// Right-hand modifiers give the left-hand key, as on X11.
std::optional<std::uint32_t> hid_usage_to_evdev(std::uint32_t hid_usage) noexcept;
