// The physical key mode through the in-process desktop injector on a private Xvfb: a usage presses
// its key position and the server's layout decides the character.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "desktop_keys.h"
#include "support/desktop_fixture.h"

using namespace testing_support;
using V = std::vector<std::string>;

namespace {

using desktop_keys::kCtrl;
using desktop_keys::kNone;
using desktop_keys::kShift;
using desktop_keys::server_keymap;

// The physical key mode: a usage presses its key position and the server's layout decides.
class DesktopPhysicalKeys : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    injector_.reset();
    auto made = make_desktop_injector(KeyMode::Physical);
    ASSERT_TRUE(made) << made.error().message;
    injector_ = *made;
  }

  // Switches the server's layout as a user would, and checks that it took: the key `key` (an
  // XKB key name) gives `first` without modifiers.
  void set_layout(const std::string& layout, const std::string& key, const std::string& first) {
    const std::string display = xvfb_->display();
    ASSERT_EQ(std::system(("setxkbmap -display " + display + " " + layout).c_str()), 0);
    const std::string keymap = server_keymap(display);
    ASSERT_TRUE(
        std::regex_search(keymap, std::regex("key <" + key + "> \\{[^}]*\\[\\s*" + first + ",")))
        << "the layout " << layout << " did not take";
    observer_->sync();
  }
};

// Each row presses `held` (if any) and the usage with the modifier flags, and reads what the
// desktop typed while they are down; then lets go of both. Keysyms are named as Xlib names them.
TEST_F(DesktopPhysicalKeys, TheDesktopsLayoutDecidesTheCharacter) {
  constexpr std::uint32_t kAltRight = 0xE6;
  struct Row {
    std::uint32_t held;
    KeyMods mods;
    std::uint32_t usage;
    V typed;
  };
  struct Layout {
    std::string name, key, first;
    std::vector<Row> rows;
  };
  const Layout layouts[] = {
      {"us",
       "AD06",
       "y",
       {
           {0, kNone, 0x1C, V{"down y"}},
           {0, kShift, 0x1F, V{"down Shift_L", "down at"}},
           {0, kNone, 0x33, V{"down semicolon"}},
           {0, kNone, kAltRight, V{"down Alt_R"}},
       }},
      {"de",
       "AD06",
       "z",
       {
           {0, kNone, 0x1C, V{"down z"}},
           {0, kShift, 0x1F, V{"down Shift_L", "down quotedbl"}},
           {kAltRight, kNone, 0x14, V{"down ISO_Level3_Shift", "down at"}},
           {kAltRight, kNone, 0x08, V{"down ISO_Level3_Shift", "down EuroSign"}},
           {0, kNone, 0x33, V{"down odiaeresis"}},
           {0, kCtrl, 0x1C, V{"down Control_L", "down z"}},
           {0, kNone, 0x59, V{"down KP_1"}},  // the keypad types its digits, Num Lock as found
       }},
      {"fr",
       "AD01",
       "a",
       {
           {0, kNone, 0x14, V{"down a"}},
           {0, kNone, 0x1E, V{"down ampersand"}},
           {0, kShift, 0x1E, V{"down Shift_L", "down 1"}},
           {kAltRight, kNone, 0x27, V{"down ISO_Level3_Shift", "down at"}},
       }},
  };
  EXPECT_EQ(injector_->key_mode(), KeyMode::Physical);
  const bool num_lock = observer_->num_lock();
  for (const Layout& layout : layouts) {
    set_layout(layout.name, layout.key, layout.first);
    for (const Row& row : layout.rows) {
      SCOPED_TRACE(fmt::format("{}: usage {:#x} held {:#x}", layout.name, row.usage, row.held));
      observer_->clear();
      if (row.held != 0) {
        ASSERT_TRUE(injector_->key(row.held, true, kNone));
      }
      ASSERT_TRUE(injector_->key(row.usage, true, row.mods));
      observer_->sync();
      EXPECT_EQ(observer_->typed(), row.typed);
      ASSERT_TRUE(injector_->key(row.usage, false, kNone));
      if (row.held != 0) {
        ASSERT_TRUE(injector_->key(row.held, false, kNone));
      }
      observer_->sync();
      EXPECT_EQ(observer_->keys_down(), V{});
    }
  }
  EXPECT_EQ(observer_->num_lock(), num_lock);
}

// Keys pressed by position are let go of on the keycode they went down on: by the page after a
// layout change, by release_all, and by the injector going away with them held.
TEST_F(DesktopPhysicalKeys, KeysPressedByPositionAreAllLetGoOf) {
  ASSERT_TRUE(injector_->key(0x1C, true, kNone));  // y on <AD06>
  ASSERT_EQ(observer_->keys_down(), V{"y"});
  set_layout("de", "AD06", "z");
  ASSERT_TRUE(injector_->key(0x1C, false, kNone));
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{});

  for (const std::uint32_t usage : {0xE6u, 0x14u, 0x64u, 0x59u}) {
    ASSERT_TRUE(injector_->key(usage, true, kShift));
  }
  observer_->sync();
  EXPECT_EQ(observer_->keys_down().size(), 5u);
  ASSERT_TRUE(injector_->release_all());
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{});

  ASSERT_TRUE(injector_->key(0x33, true, kCtrl));
  injector_.reset();
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{});
  const RawCounts raw = observer_->raw();
  EXPECT_EQ(raw.key_press, raw.key_release);
}

// A server whose keycodes are not evdev's numbers the key positions differently: the default
// mode is kept, and keys type as it types them.
TEST_F(DesktopPhysicalKeys, WithoutEvdevKeycodesTheDefaultModeIsKept) {
  injector_.reset();
  const std::string display = xvfb_->display();
  ASSERT_EQ(std::system(("setxkbmap -display " + display +
                         " -keycodes xfree86 -print us | xkbcomp -w0 - " + display + " 2>/dev/null")
                            .c_str()),
            0);
  observer_->sync();
  auto made = make_desktop_injector(KeyMode::Physical);
  ASSERT_TRUE(made) << made.error().message;
  injector_ = *made;
  EXPECT_EQ(injector_->key_mode(), KeyMode::Us);
  observer_->clear();
  ASSERT_TRUE(injector_->key(0x1C, true, kNone));
  ASSERT_TRUE(injector_->key(0x1C, false, kNone));
  observer_->sync();
  EXPECT_EQ(observer_->typed(), (V{"down y", "up y"}));
}

}  // namespace
