#pragma once
// Keys and text on a compositor whose keymap a client cannot change (KWin's fake input, the
// desktop portal): key codes are read in the compositor's own keymap, so the default key mode
// finds the key that types a usage's US character there, and a text can hold only the
// characters that keymap has.

#include <cstdint>
#include <string>
#include <string_view>

#include "keys/keymap_search.h"
#include "support/error.h"
#include "wayland/keymap.h"

/// The key code that gives, in `keymap`, the character `evdev_key` types at the first level on
/// a US layout: the same key when it does, else the first key whose first level is that
/// character. Keys without a character there (Return, F1, the arrows, modifiers, the keypad)
/// and characters the keymap has at no first level keep their own code.
std::uint32_t key_with_us_meaning(const Keymap& keymap, std::uint32_t evdev_key);

/// Compiles, once per process, the US keymap key_with_us_meaning reads the meanings in. It is
/// compiled at its first use otherwise: a device calls this as it opens, so that a page's first
/// key does not wait the few milliseconds a compile from the rules takes.
void prepare_us_meanings();

/// The characters of `characters`, each once in order of appearance, that no key of `keymap`
/// types in the layout `locked` is in (another layout's key would need a switch the compositor
/// does not let a client make).
std::u32string characters_missing(const Keymap& keymap, keyboard_layout::LockedState locked,
                                  std::u32string_view characters);

/// Refuses a text with characters the keymap lacks, naming the first few, before anything of it
/// is typed: "type_text() refused the text: the compositor's keyboard layout has no key for
/// "é" (U+00E9)".
Result<void> check_typeable(const Keymap& keymap, keyboard_layout::LockedState locked,
                            std::u32string_view characters);
