// Keys and text on a compositor whose keymap no client can change: the default key mode's keys
// found by their US characters in that keymap, releases where the presses went, and texts
// refused up front when the keymap lacks a character.

#include "wayland/fixed_keymap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "injector/core_injector.h"
#include "support/typed_now.h"
#include "wayland/wayland_device.h"

namespace {

using V = std::vector<std::string>;

std::shared_ptr<const Keymap> compiled(const char* layout) {
  xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
  xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  xkb_context_unref(context);
  if (keymap == nullptr) throw std::runtime_error(fmt::format("no {} keymap", layout));
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  xkb_keymap_unref(keymap);
  auto parsed = Keymap::from_text(text);
  std::free(text);
  if (!parsed) throw std::runtime_error(parsed.error().message);
  return std::make_shared<const Keymap>(std::move(*parsed));
}

// The compositor's keyboard: the keymap is whatever the compositor has now, and cannot be
// replaced by the client.
struct CompositorKeyboard final : VirtualInput {
  std::shared_ptr<V> events = std::make_shared<V>();
  std::shared_ptr<std::shared_ptr<const Keymap>> keymap_now =
      std::make_shared<std::shared_ptr<const Keymap>>();

  Result<LayoutBox> layout_box() const override { return LayoutBox{0, 0, 100, 100}; }
  Result<void> move_to(unsigned, unsigned, const LayoutBox&) override { return {}; }
  Result<void> button(std::uint32_t, bool) override { return {}; }
  Result<void> notch(ScrollAxis, bool) override { return {}; }
  Result<void> key(std::uint32_t code, bool down) override {
    events->push_back(fmt::format("{} {}", code, down ? "down" : "up"));
    return {};
  }
  Result<KeymapInForce> keymap() override { return KeymapInForce{*keymap_now, {}}; }
  Result<void> use_keymap(std::shared_ptr<const Keymap>) override {
    events->push_back("use_keymap");
    return fail("simulating input failed: (the compositor's keymap cannot be replaced)");
  }
  Result<void> use_layout(std::optional<std::uint32_t>) override {
    return fail("simulating input failed: (no layout switch)");
  }
  Result<void> settle(std::chrono::milliseconds) override { return {}; }
};

struct Rig {
  explicit Rig(const char* layout, KeyMode mode = KeyMode::Us) {
    auto keyboard = std::make_unique<CompositorKeyboard>();
    events = keyboard->events;
    keymap_now = keyboard->keymap_now;
    *keymap_now = compiled(layout);
    injector = std::make_unique<CoreInjector>(
        std::make_unique<WaylandDevice>(std::move(keyboard), mode, KeymapOwner::Compositor),
        nullptr);
  }
  std::shared_ptr<V> events;
  std::shared_ptr<std::shared_ptr<const Keymap>> keymap_now;
  std::unique_ptr<CoreInjector> injector;
};

std::string down(std::uint32_t code) { return fmt::format("{} down", code); }
std::string up(std::uint32_t code) { return fmt::format("{} up", code); }

TEST(FixedKeymap, TheCheckNamesEachCharacterTheLayoutLacksOnce) {
  const auto us = compiled("us");
  const auto de = compiled("de");
  EXPECT_EQ(characters_missing(*us, {}, U"Hello, world!\n\t{}"), U"");
  EXPECT_EQ(characters_missing(*us, {}, U"a\u00e9b\u4e2d\u00e9"), U"\u00e9\u4e2d");
  EXPECT_EQ(characters_missing(*de, {}, U"\u00f6\u20ac@\u00df"), U"");
  EXPECT_TRUE(check_typeable(*us, {}, U"plain text"));
  const auto refused = check_typeable(*us, {}, U"\u00e9t\u00e9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "type_text() refused the text: the compositor's keyboard layout has no key for "
            "\"\u00e9\" (U+00E9) (a client cannot add keys to this compositor's keymap)");
  std::u32string many;
  for (char32_t c = 0x4E00; c < 0x4E0A; ++c) many.push_back(c);
  const auto long_refusal = check_typeable(*us, {}, many);
  ASSERT_FALSE(long_refusal);
  EXPECT_NE(long_refusal.error().message.find(" and 2 more"), std::string::npos);
}

TEST(FixedKeymap, AUsagesUsCharacterIsFoundAtAFirstLevelElseItsPositionStays) {
  const auto de = compiled("de");
  const auto us = compiled("us");
  struct Case {
    std::uint32_t us_key, on_de;
  };
  const Case cases[] = {
      {KEY_Y, KEY_Z},
      {KEY_Z, KEY_Y},
      {KEY_A, KEY_A},
      {KEY_MINUS, KEY_SLASH},          // '-' is at the slash's position on de
      {KEY_SEMICOLON, KEY_SEMICOLON},  // ';' is no first-level character on de: stays
      {KEY_ENTER, KEY_ENTER},
      {KEY_F1, KEY_F1},
      {KEY_LEFTSHIFT, KEY_LEFTSHIFT},
      {KEY_KP1, KEY_KP1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(key_with_us_meaning(*de, c.us_key), c.on_de) << c.us_key;
    EXPECT_EQ(key_with_us_meaning(*us, c.us_key), c.us_key) << c.us_key;
  }
}

TEST(FixedKeymap, TheDefaultModeFindsTheKeysOfTheUsCharactersInTheCompositorsLayout) {
  struct Row {
    const char* layout;
    std::uint32_t usage;
    std::uint32_t code;
  };
  const Row rows[] = {
      {"de", 0x1C, KEY_Z},        // KeyY: y is on the Z key of a German keyboard
      {"de", 0x1D, KEY_Y},        // KeyZ
      {"de", 0x04, KEY_A},        // the same key where the character is the same
      {"fr", 0x04, KEY_Q},        // a is on the Q key of a French keyboard
      {"de", 0x28, KEY_ENTER},    // no character: its own code
      {"de", 0x59, KEY_KP1},      // the keypad keeps its code
      {"de", 0xE6, KEY_LEFTALT},  // right Alt is Alt in the default mode, not AltGr
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} usage 0x{:02x}", row.layout, row.usage));
    Rig rig(row.layout);
    ASSERT_TRUE(rig.injector->key(row.usage, true, {}));
    ASSERT_TRUE(rig.injector->key(row.usage, false, {}));
    EXPECT_EQ(*rig.events, (V{down(row.code), up(row.code)}));
  }
}

TEST(FixedKeymap, TheReleaseGoesToTheKeyThePressWentToAcrossALayoutChange) {
  Rig rig("de");
  ASSERT_TRUE(rig.injector->key(0x1C, true, {}));  // KeyY, down on Z
  *rig.keymap_now = compiled("us");
  ASSERT_TRUE(rig.injector->key(0x1C, false, {}));
  ASSERT_TRUE(rig.injector->key(0x1D, true, {}));  // KeyZ, down on Z in us
  *rig.keymap_now = compiled("de");
  ASSERT_TRUE(rig.injector->release_all());
  EXPECT_EQ(*rig.events, (V{down(KEY_Z), up(KEY_Z), down(KEY_Z), up(KEY_Z)}));
}

TEST(FixedKeymap, ThePhysicalModeSendsThePositions) {
  Rig rig("de", KeyMode::Physical);
  ASSERT_TRUE(rig.injector->key(0x1C, true, {}));
  ASSERT_TRUE(rig.injector->key(0x1C, false, {}));
  EXPECT_EQ(*rig.events, (V{down(KEY_Y), up(KEY_Y)}));
}

TEST(FixedKeymap, ATextWithCharactersTheLayoutLacksIsRefusedBeforeAnyKey) {
  Rig rig("us");
  auto typed = testing_support::type_now(*rig.injector, U"ab\u00e9c\u00e9\u4e2d");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message,
            "type_text() refused the text: the compositor's keyboard layout has no key for "
            "\"\u00e9\" (U+00E9), \"\u4e2d\" (U+4E2D) (a client cannot add keys to this "
            "compositor's keymap)");
  EXPECT_TRUE(rig.events->empty()) << ::testing::PrintToString(*rig.events);
}

TEST(FixedKeymap, ATextTheLayoutHasIsTypedOnItsKeys) {
  Rig rig("de");
  ASSERT_TRUE(testing_support::type_now(*rig.injector, U"z\u00e4"));
  EXPECT_EQ(*rig.events, (V{down(KEY_Y), up(KEY_Y), down(KEY_APOSTROPHE), up(KEY_APOSTROPHE)}));
}

}  // namespace
