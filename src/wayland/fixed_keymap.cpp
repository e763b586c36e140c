#include "wayland/fixed_keymap.h"

#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "support/utf8.h"

namespace {

// Named in a refusal; the rest are counted.
constexpr std::size_t kNamedMissing = 8;

bool is_keypad_keysym(xkb_keysym_t keysym) {
  return keysym >= XKB_KEY_KP_Space && keysym <= XKB_KEY_KP_Equal;
}

// The character a key types at the first level of the first layout; 0 for none (control
// characters such as Return's and Escape's count as none, and so does the keypad).
char32_t first_level_character(xkb_keymap* keymap, xkb_keycode_t keycode) {
  const xkb_keysym_t* syms = nullptr;
  if (xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, 0, &syms) != 1) return 0;
  if (is_keypad_keysym(syms[0])) return 0;
  const char32_t c = xkb_keysym_to_utf32(syms[0]);
  if (c < 0x20 || c == 0x7F) return 0;
  return c;
}

const Keymap* us_keymap() {
  static const std::optional<Keymap> us = []() -> std::optional<Keymap> {
    auto compiled = Keymap::us();
    if (!compiled) return std::nullopt;
    return std::move(*compiled);
  }();
  return us ? &*us : nullptr;
}

}  // namespace

void prepare_us_meanings() { (void)us_keymap(); }

std::uint32_t key_with_us_meaning(const Keymap& keymap, std::uint32_t evdev_key) {
  const Keymap* us = us_keymap();
  if (us == nullptr) return evdev_key;
  const char32_t wanted = first_level_character(us->get(), evdev_key + 8);
  if (wanted == 0) return evdev_key;
  // The key at the same position first: on most layouts most keys keep their character.
  if (first_level_character(keymap.get(), evdev_key + 8) == wanted) return evdev_key;
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap.get());
  const xkb_keycode_t max = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255);
  for (xkb_keycode_t keycode = std::max<xkb_keycode_t>(min, 8); keycode <= max; ++keycode) {
    if (first_level_character(keymap.get(), keycode) == wanted) return keycode - 8;
  }
  return evdev_key;
}

std::u32string characters_missing(const Keymap& keymap, keyboard_layout::LockedState locked,
                                  std::u32string_view characters) {
  keyboard_layout::KeymapSearch search(keymap.get());
  std::u32string missing;
  std::unordered_set<char32_t> seen;
  for (const char32_t c : characters) {
    if (!seen.insert(c).second) continue;
    const auto stroke = search.find(c, locked);
    if (!stroke || stroke->layout != locked.layout) missing.push_back(c);
  }
  return missing;
}

Result<void> check_typeable(const Keymap& keymap, keyboard_layout::LockedState locked,
                            std::u32string_view characters) {
  const std::u32string missing = characters_missing(keymap, locked, characters);
  if (missing.empty()) return {};
  std::string named;
  for (std::size_t i = 0; i < missing.size() && i < kNamedMissing; ++i) {
    if (!named.empty()) named += ", ";
    std::string character;
    append_utf8(character, missing[i]);
    named += fmt::format("\"{}\" (U+{:04X})", character, std::uint32_t{missing[i]});
  }
  if (missing.size() > kNamedMissing) {
    named += fmt::format(" and {} more", missing.size() - kNamedMissing);
  }
  return fail(
      fmt::format("type_text() refused the text: the compositor's keyboard layout has no key for "
                  "{} (a client cannot add keys to this compositor's keymap)",
                  named));
}
