// Which key types a character, on keymaps compiled here from the system's layout data.

#include "keys/keymap_search.h"

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using keyboard_layout::Keycode;
using keyboard_layout::KeymapSearch;
using keyboard_layout::LockedState;
using keyboard_layout::Stroke;

namespace {

struct ContextFree {
  void operator()(xkb_context* c) const noexcept { xkb_context_unref(c); }
};
struct KeymapFree {
  void operator()(xkb_keymap* k) const noexcept { xkb_keymap_unref(k); }
};

// Keycodes of the evdev rules: the X11 keycodes of every current server.
constexpr Keycode kAE01 = 10, kAE02 = 11, kTab = 23, kAD01 = 24, kAD06 = 29, kReturn = 36,
                  kAC01 = 38, kAC10 = 47, kTLDE = 49, kShiftL = 50, kAB01 = 52, kSpace = 65;

class KeymapSearchTest : public ::testing::Test {
 protected:
  std::unique_ptr<xkb_keymap, KeymapFree> compile(const char* layout) {
    const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
    std::unique_ptr<xkb_keymap, KeymapFree> keymap(
        xkb_keymap_new_from_names(context_.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
    EXPECT_NE(keymap, nullptr) << layout;
    return keymap;
  }
  // The symbol a modifier key gives alone.
  static xkb_keysym_t symbol_of(xkb_keymap* keymap, Keycode key) {
    const xkb_keysym_t* syms = nullptr;
    return xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms) == 1 ? syms[0] : 0;
  }

  // The character the stroke types on a keyboard in `locked`, as a client reads it.
  static char32_t typed_by(xkb_keymap* keymap, const Stroke& stroke, LockedState locked) {
    xkb_state* state = xkb_state_new(keymap);
    xkb_state_update_mask(state, 0, 0, locked.locked_mods, 0, 0, stroke.layout);
    for (const Keycode key : stroke.modifier_keys) xkb_state_update_key(state, key, XKB_KEY_DOWN);
    const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, stroke.keycode);
    xkb_state_unref(state);
    if (sym == XKB_KEY_Return) return U'\n';
    if (sym == XKB_KEY_Tab) return U'\t';
    return xkb_keysym_to_utf32(sym);
  }

  std::unique_ptr<xkb_context, ContextFree> context_{xkb_context_new(XKB_CONTEXT_NO_FLAGS)};
};

struct Case {
  const char* layout;
  char32_t c;
  std::uint32_t state_layout;
  bool caps_locked;
  std::optional<Keycode> keycode;  // nullopt: no key types it
  std::uint32_t layout_used;
  std::vector<xkb_keysym_t> modifier_syms;  // the symbols of the modifier keys, in order
};

TEST_F(KeymapSearchTest, FindsTheKeyAndTheLevelOfEachCharacter) {
  const Case cases[] = {
      {"us", U'a', 0, false, kAC01, 0, {}},
      {"us", U'A', 0, false, kAC01, 0, {XKB_KEY_Shift_L}},
      {"us", U'@', 0, false, kAE02, 0, {XKB_KEY_Shift_L}},
      {"us", U'1', 0, false, kAE01, 0, {}},  // the number row, not the keypad
      {"us", U'\n', 0, false, kReturn, 0, {}},
      {"us", U'\t', 0, false, kTab, 0, {}},
      {"us", U'\u00e9', 0, false, std::nullopt, 0, {}},
      {"us", U'\u4e2d', 0, false, std::nullopt, 0, {}},
      // Caps Lock turns the letters' levels round: the small letter needs Shift.
      {"us", U'a', 0, true, kAC01, 0, {XKB_KEY_Shift_L}},
      {"us", U'A', 0, true, kAC01, 0, {}},
      {"de", U'@', 0, false, kAD01, 0, {XKB_KEY_ISO_Level3_Shift}},
      {"de", U'z', 0, false, kAD06, 0, {}},
      {"de", U'y', 0, false, kAB01, 0, {}},
      {"de", U'\u00f6', 0, false, kAC10, 0, {}},
      {"fr", U'1', 0, false, kAE01, 0, {XKB_KEY_Shift_L}},
      {"fr", U'&', 0, false, kAE01, 0, {}},
      {"fr", U'a', 0, false, kAD01, 0, {}},
      // Two layouts: the active one first, the other only for what the active one lacks.
      {"us,de", U'z', 0, false, kAB01, 0, {}},
      {"us,de", U'z', 1, false, kAD06, 1, {}},
      {"us,de", U'\u00f6', 0, false, kAC10, 1, {}},
      {"us,de", U' ', 1, false, kSpace, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.layout << " U+" << std::hex << static_cast<std::uint32_t>(c.c) << " layout "
                 << c.state_layout << (c.caps_locked ? " caps" : ""));
    auto keymap = compile(c.layout);
    ASSERT_NE(keymap, nullptr);
    KeymapSearch search(keymap.get());
    const std::uint32_t caps =
        c.caps_locked ? 1U << xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CAPS) : 0;
    const auto found = search.find(c.c, LockedState{caps, c.state_layout});
    if (!c.keycode) {
      EXPECT_EQ(found, std::nullopt);
      continue;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(found->keycode, *c.keycode);
    EXPECT_EQ(found->layout, c.layout_used);
    std::vector<xkb_keysym_t> syms;
    for (const Keycode key : found->modifier_keys) syms.push_back(symbol_of(keymap.get(), key));
    EXPECT_EQ(syms, c.modifier_syms);
    EXPECT_EQ(typed_by(keymap.get(), *found, LockedState{caps, c.state_layout}), c.c);
  }
}

// The German layout's circumflex and grave keys are dead keys: they never count, so `^` and `\``
// are either on keys that type them at once or on none (and are bound to a spare key then).
TEST_F(KeymapSearchTest, DeadKeysNeverCount) {
  auto keymap = compile("de");
  ASSERT_NE(keymap, nullptr);
  KeymapSearch search(keymap.get());
  for (const char32_t c : {U'^', U'`', U'\u00b4'}) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c));
    const auto found = search.find(c, LockedState{});
    if (!found) continue;
    EXPECT_NE(found->keycode, kTLDE);
    EXPECT_NE(found->keycode, 21u);  // <AE12>: dead_acute, dead_grave
    EXPECT_EQ(typed_by(keymap.get(), *found, LockedState{}), c);
  }
  // Characters the layout has only behind AltGr are found there (or on a key of their own).
  const auto euro = search.find(U'\u20ac', LockedState{});
  ASSERT_TRUE(euro);
  EXPECT_EQ(typed_by(keymap.get(), *euro, LockedState{}), U'\u20ac');
}

TEST_F(KeymapSearchTest, CharactersWithoutAKeyAreBoundToTheirKeysym) {
  EXPECT_EQ(keyboard_layout::keysym_for_character(U'\n'), XKB_KEY_Return);
  EXPECT_EQ(keyboard_layout::keysym_for_character(U'\t'), XKB_KEY_Tab);
  EXPECT_EQ(keyboard_layout::keysym_for_character(U'\u00e9'), XKB_KEY_eacute);
  EXPECT_EQ(keyboard_layout::keysym_for_character(U'\u20ac'), XKB_KEY_EuroSign);
  EXPECT_EQ(keyboard_layout::keysym_for_character(U'\u4e2d'), 0x1004e2du);
}

}  // namespace
