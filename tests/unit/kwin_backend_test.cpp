// The pure parts of the KDE backend: where a point between outputs goes, which characters KWin's
// layout cannot type, which key keeps a usage's US meaning, and the hint a KDE session without
// the desktop entry gets.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <memory>
#include <string>
#include <vector>

#include "kwin_injector/fake_input_entry.h"
#include "kwin_injector/kwin_injector.h"
#include "kwin_injector/kwin_input.h"

namespace {

std::shared_ptr<const Keymap> layout_keymap(const char* layout) {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref);
  const xkb_rule_names names{"evdev", "pc105", layout, "", ""};
  xkb_keymap* compiled =
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (compiled == nullptr) return nullptr;
  std::unique_ptr<char, decltype(&std::free)> text(
      xkb_keymap_get_as_string(compiled, XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
  xkb_keymap_unref(compiled);
  auto keymap = Keymap::from_text(text.get());
  if (!keymap) return nullptr;
  return std::make_shared<const Keymap>(std::move(*keymap));
}

TEST(KwinBackend, PointsBetweenOrBeyondOutputsGoToTheNearestOutputPoint) {
  // Two outputs with a gap at x 1280..1400, the second shorter.
  const std::vector<LayoutBox> outputs = {{0, 0, 1280, 800}, {1400, 0, 800, 500}, {}};
  struct Case {
    double x, y, want_x, want_y;
  };
  const Case cases[] = {
      {550, 400, 550, 400},    // on the first
      {1320, 400, 1280, 400},  // in the gap, nearer the first
      {1380, 100, 1400, 100},  // in the gap, nearer the second
      {1650, 700, 1650, 500},  // below the second: up onto it
      {2200, 500, 2200, 500},  // the far corner itself
      {1340, 790, 1280, 790},  // the gap beside the first's lower part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    const auto point = kwin::nearest_on_outputs(c.x, c.y, outputs);
    ASSERT_TRUE(point);
    EXPECT_DOUBLE_EQ(point->first, c.want_x);
    EXPECT_DOUBLE_EQ(point->second, c.want_y);
  }
  EXPECT_FALSE(kwin::nearest_on_outputs(1, 1, std::vector<LayoutBox>{{0, 0, 0, 0}}));
}

TEST(KwinBackend, TheCheckNamesEachCharacterTheLayoutLacksOnce) {
  const auto us = layout_keymap("us");
  const auto de = layout_keymap("de");
  ASSERT_TRUE(us && de);
  EXPECT_EQ(kwin::characters_missing(*us, U"Hello, world!\n\t{}"), U"");
  EXPECT_EQ(kwin::characters_missing(*us, U"a\u00e9b\u4e2d\u00e9"), U"\u00e9\u4e2d");
  EXPECT_EQ(kwin::characters_missing(*de, U"\u00f6\u20ac@\u00df"), U"");
  EXPECT_TRUE(kwin::check_typeable(*us, U"plain text"));
  const auto refused = kwin::check_typeable(*us, U"\u00e9t\u00e9");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "type_text() refused the text: the compositor's keyboard layout has no key for "
            "\"\u00e9\" (U+00E9) (KWin's fake input types only the characters of its own layout)");
  std::u32string many;
  for (char32_t c = 0x4E00; c < 0x4E0A; ++c) many.push_back(c);
  const auto long_refusal = kwin::check_typeable(*us, many);
  ASSERT_FALSE(long_refusal);
  EXPECT_NE(long_refusal.error().message.find(" and 2 more"), std::string::npos);
}

TEST(KwinBackend, AUsagesUsCharacterIsFoundAtAFirstLevelElseItsPositionStays) {
  const auto de = layout_keymap("de");
  const auto us = layout_keymap("us");
  ASSERT_TRUE(de && us);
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
    EXPECT_EQ(kwin::key_with_us_meaning(*de, c.us_key), c.on_de) << c.us_key;
    EXPECT_EQ(kwin::key_with_us_meaning(*us, c.us_key), c.us_key) << c.us_key;
  }
}

TEST(KwinBackend, TheHintNamesTheMissingEntryOnKdeOnly) {
  const std::vector<std::string> kwin_globals = {"wl_seat", "org_kde_plasma_window_management"};
  const std::vector<std::string> granted = {"wl_seat", "org_kde_kwin_fake_input"};
  const std::vector<std::string> sway_globals = {"wl_seat", "zwlr_virtual_pointer_manager_v1"};
  const std::string exe = "/usr/bin/quorvane-rc-stub";
  const std::string entry = kwin::fake_input_entry_path(exe, "/home/u/.local/share");
  EXPECT_EQ(entry, "/usr/share/applications/quorvane-rc-stub.desktop");
  EXPECT_EQ(kwin::fake_input_entry_path("/opt/build/quorvane-rc-stub", "/home/u/.local/share"),
            "/home/u/.local/share/applications/quorvane-rc-stub.desktop");

  EXPECT_FALSE(kwin::fake_input_hint("KDE", granted, exe, entry, true));
  EXPECT_FALSE(kwin::fake_input_hint("sway", sway_globals, exe, entry, false));
  const auto by_globals = kwin::fake_input_hint("", kwin_globals, exe, entry, false);
  const auto by_name = kwin::fake_input_hint("ubuntu:KDE", sway_globals, exe, entry, false);
  ASSERT_TRUE(by_globals && by_name);
  EXPECT_EQ(*by_globals, *by_name);
  EXPECT_NE(by_globals->find(entry + " is missing"), std::string::npos) << *by_globals;
  EXPECT_NE(by_globals->find("Exec=" + exe), std::string::npos) << *by_globals;
  const auto present = kwin::fake_input_hint("KDE", kwin_globals, exe, entry, true);
  ASSERT_TRUE(present);
  EXPECT_NE(present->find(entry + " exists"), std::string::npos) << *present;
  EXPECT_FALSE(kwin::is_kde_session("KDEX:GNOME", sway_globals));
}

}  // namespace
