// Keys, modifiers and release_all through the in-process desktop injector on a private Xvfb.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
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

class DesktopKeyboard : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    spare_keycodes_ = observer_->empty_keycodes();
  }

  // Switches the server's layout as a user would, and checks that it took: the keymap then puts
  // `z` on the key <AD06> (where the US layout has `y`).
  void switch_to_german_layout() {
    const std::string display = xvfb_->display();
    ASSERT_EQ(std::system(("setxkbmap -display " + display + " de").c_str()), 0);
    const std::string keymap = server_keymap(display);
    ASSERT_TRUE(std::regex_search(keymap, std::regex(R"(key <AD06> \{[^}]*\[\s*z,)")))
        << "the layout did not change";
    observer_->sync();
  }

  int spare_keycodes_ = 0;
};

TEST_F(DesktopKeyboard, ShiftIsPressedBeforeTheKeyAndReleasedBeforeItsRelease) {
  ASSERT_TRUE(injector_->key(0x04, true, kShift));
  EXPECT_EQ(observer_->keys_down(), (V{"Shift_L", "a"}));
  ASSERT_TRUE(injector_->key(0x04, false, kNone));
  EXPECT_EQ(observer_->events(), (V{"down Shift_L", "down a", "up Shift_L", "up a"}));
  EXPECT_EQ(observer_->typed(), (V{"down Shift_L", "down A", "up Shift_L", "up a"}));
  EXPECT_EQ(observer_->keys_down(), V{});
}

// The server drops a second press of a modifier key already down, so the two key-downs are
// counted with a fake layer in the unit tests; here the host's end state is what matters.
TEST_F(DesktopKeyboard, ModifierUsageAsKeyIsReleasedByReleaseAll) {
  ASSERT_TRUE(injector_->key(0xE5, true, kShift));  // right shift: sent as Shift_L
  EXPECT_EQ(observer_->keys_down(), V{"Shift_L"});
  EXPECT_EQ(observer_->events(), V{"down Shift_L"});
  ASSERT_TRUE(injector_->release_all());
  EXPECT_EQ(observer_->keys_down(), V{});
  EXPECT_EQ(observer_->events(), (V{"down Shift_L", "up Shift_L"}));
}

TEST_F(DesktopKeyboard, TwoPressesSendTwoKeyDownsAndOneReleaseForgetsTheKey) {
  ASSERT_TRUE(injector_->key(0x05, true, kNone));
  ASSERT_TRUE(injector_->key(0x05, true, kNone));
  ASSERT_TRUE(injector_->key(0x05, false, kNone));
  RawCounts raw = observer_->raw();
  EXPECT_EQ(raw.key_press, 2);
  EXPECT_EQ(raw.key_release, 1);
  EXPECT_EQ(observer_->keys_down(), V{});
  // Nothing is recorded as held any more, so release_all sends nothing.
  ASSERT_TRUE(injector_->release_all());
  raw = observer_->raw();
  EXPECT_EQ(raw.key_press, 2);
  EXPECT_EQ(raw.key_release, 1);
}

TEST_F(DesktopKeyboard, ReleaseAllLetsGoOfButtonKeyAndModifier) {
  ASSERT_TRUE(injector_->mouse_button(PointerButton::Right, true, 0.5f, 0.5f));
  ASSERT_TRUE(injector_->key(0x04, true, kCtrl));
  EXPECT_EQ(observer_->buttons_down(), 0b100u);
  EXPECT_EQ(observer_->keys_down(), (V{"Control_L", "a"}));
  observer_->clear();
  ASSERT_TRUE(injector_->release_all());
  EXPECT_EQ(observer_->events(), (V{"release 3", "up a", "up Control_L"}));
  EXPECT_EQ(observer_->buttons_down(), 0u);
  EXPECT_EQ(observer_->keys_down(), V{});
  // Everything was forgotten: a second release_all sends nothing.
  observer_->clear();
  ASSERT_TRUE(injector_->release_all());
  EXPECT_EQ(observer_->events(), V{});
}

struct SeenKey {
  std::uint32_t usage;
  const char* typed;  // the keysym the observer's key state selects
};

TEST_F(DesktopKeyboard, UsagesArriveAsTheirKeys) {
  const SeenKey cases[] = {
      {0x04, "a"},
      {0x1D, "z"},
      {0x1E, "1"},
      {0x26, "9"},
      {0x27, "0"},
      {0x28, "Return"},
      {0x2A, "BackSpace"},
      {0x2C, "space"},
      {0x2D, "minus"},
      {0x31, "backslash"},
      {0x35, "grave"},
      {0x38, "slash"},
      {0x3A, "F1"},
      {0x45, "F12"},
      {0x4B, "Prior"},
      {0x4C, "Delete"},
      {0x4E, "Next"},
      {0x52, "Up"},
      {0xE0, "Control_L"},
      {0xE4, "Control_L"},
      {0xE3, "Super_L"},
      {0xE7, "Super_L"},
      {0xE6, "Alt_L"},
      // Rows beyond the basic table.
      {0x32, "numbersign"},
      {0x64, "backslash"},
      {0x46, "Print"},
      {0x47, "Scroll_Lock"},
      {0x48, "Pause"},
      {0x54, "KP_Divide"},
      {0x58, "KP_Enter"},
      {0x59, "KP_1"},
      {0x62, "KP_0"},
      {0x63, "KP_Decimal"},
      {0x65, "Menu"},
      {0x7F, "XF86AudioMute"},
      {0x80, "XF86AudioRaiseVolume"},
      {0x7A, "Undo"},
      {0x75, "Help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << c.usage);
    observer_->clear();
    ASSERT_TRUE(injector_->key(c.usage, true, kNone));
    // Read while the key is down: a key outside the keymap has its keycode only until then.
    ASSERT_TRUE(observer_->wait_for_events(1, 2s));
    EXPECT_EQ(observer_->typed(), V{std::string("down ") + c.typed});
    ASSERT_TRUE(injector_->key(c.usage, false, kNone));
    // Nothing but the key itself: no modifier or lock key goes down to reach its keysym.
    EXPECT_TRUE(observer_->wait_for_events(2, 2s));
    EXPECT_EQ(observer_->events().size(), 2u);
  }
  EXPECT_EQ(observer_->keys_down(), V{});
}

// Keysyms missing from the server's keymap (F13 to F24 here: the keymap puts other keysyms on
// those keycodes) borrow an empty keycode each while they are held; the key still goes down and
// up exactly once, and the keymap is as it was afterwards.
TEST_F(DesktopKeyboard, KeysOutsideTheKeymapStillGoDownAndUpOnce) {
  for (const std::uint32_t usage : {0x68u, 0x73u}) {
    SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << usage);
    observer_->clear();
    ASSERT_TRUE(injector_->key(usage, true, kNone));
    ASSERT_TRUE(injector_->key(usage, false, kNone));
    const RawCounts raw = observer_->raw();
    EXPECT_EQ(raw.key_press, 1);
    EXPECT_EQ(raw.key_release, 1);
  }
  // Every borrowed keycode was given back: as many are empty as before.
  EXPECT_EQ(observer_->empty_keycodes(), spare_keycodes_);
}

TEST_F(DesktopKeyboard, TwoKeysOutsideTheKeymapAreHeldTogetherAndReleasedOneAtATime) {
  ASSERT_TRUE(injector_->key(0x68, true, kNone));  // F13
  ASSERT_TRUE(injector_->key(0x69, true, kNone));  // F14
  EXPECT_EQ(observer_->keys_down(), (V{"F13", "F14"}));
  EXPECT_EQ(observer_->typed(), (V{"down F13", "down F14"}));
  ASSERT_TRUE(injector_->key(0x68, false, kNone));
  EXPECT_EQ(observer_->keys_down(), V{"F14"});
  ASSERT_TRUE(injector_->key(0x69, false, kNone));
  EXPECT_EQ(observer_->keys_down(), V{});
  const RawCounts raw = observer_->raw();
  EXPECT_EQ(raw.key_press, 2);
  EXPECT_EQ(raw.key_release, 2);
}

TEST_F(DesktopKeyboard, ReleaseAllAndTheEndOfTheInjectorGiveBorrowedKeycodesBack) {
  ASSERT_TRUE(injector_->key(0x68, true, kNone));
  ASSERT_TRUE(injector_->key(0x69, true, kNone));
  ASSERT_TRUE(injector_->release_all());
  EXPECT_EQ(observer_->keys_down(), V{});
  ASSERT_TRUE(injector_->key(0x6A, true, kNone));  // F15, still held when the injector goes
  EXPECT_EQ(observer_->keys_down(), V{"F15"});
  injector_.reset();
  EXPECT_EQ(observer_->keys_down(), V{});
  EXPECT_EQ(observer_->empty_keycodes(), spare_keycodes_);
}

TEST_F(DesktopKeyboard, AKeyOutsideTheKeymapFailsWhenNoKeycodeIsSpare) {
  ASSERT_GT(observer_->fill_empty_keycodes(0x61), 0);
  observer_->clear();
  const auto pressed = injector_->key(0x68, true, kNone);
  ASSERT_FALSE(pressed);
  EXPECT_EQ(pressed.error().message, "key() failed for HID 0x0068");
  ASSERT_TRUE(pressed.error().cause);
  EXPECT_EQ(pressed.error().cause->message, "simulating input failed: (unable to enter key)");
  EXPECT_EQ(observer_->raw().key_press, 0);
  // Keys of the keymap still work.
  ASSERT_TRUE(injector_->key(0x04, true, kNone));
  ASSERT_TRUE(injector_->key(0x04, false, kNone));
  EXPECT_EQ(observer_->typed(), (V{"down a", "up a"}));
}

TEST_F(DesktopKeyboard, KeypadKeysLeaveNumLockAsTheyFoundIt) {
  for (const bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "Num Lock on" : "Num Lock off");
    observer_->set_num_lock(locked);
    observer_->clear();
    for (const auto& [usage, typed] : {std::pair{0x59u, "down KP_1"}, {0x62u, "down KP_0"}}) {
      ASSERT_TRUE(injector_->key(usage, true, kNone));
      EXPECT_EQ(observer_->typed(), V{typed});  // read while the key is down
      EXPECT_EQ(observer_->num_lock(), locked);
      ASSERT_TRUE(injector_->key(usage, false, kNone));
      observer_->clear();
    }
    EXPECT_EQ(observer_->num_lock(), locked);
  }
}

// A key held while the layout changes is let go of on the key it went down on, whether the page
// releases it or the injector goes away with it held. F13 between the two makes the input layer
// read the keyboard mapping again (F13 has no key and borrows one).
TEST_F(DesktopKeyboard, AKeyHeldAcrossALayoutChangeIsReleasedWhereItWentDown) {
  for (const bool by_the_page : {true, false}) {
    SCOPED_TRACE(by_the_page ? "released by the page" : "held when the injector goes");
    if (!injector_) injector_ = *make_desktop_injector();
    ASSERT_TRUE(injector_->key(0x1D, true, kNone));  // z, on <AB01> in the US layout
    ASSERT_EQ(observer_->keys_down(), V{"z"});
    switch_to_german_layout();
    ASSERT_TRUE(injector_->key(0x68, true, kNone));
    ASSERT_TRUE(injector_->key(0x68, false, kNone));
    if (by_the_page) {
      ASSERT_TRUE(injector_->key(0x1D, false, kNone));
    } else {
      injector_.reset();
    }
    observer_->sync();
    EXPECT_EQ(observer_->keys_down(), V{});
    ASSERT_EQ(std::system(("setxkbmap -display " + xvfb_->display() + " us").c_str()), 0);
  }
}

// Keys pressed after a layout change go to the keys that give them in the new layout.
TEST_F(DesktopKeyboard, KeysAfterALayoutChangeFollowTheNewLayout) {
  ASSERT_TRUE(injector_->key(0x04, true, kNone));  // the mapping is read with the US layout
  ASSERT_TRUE(injector_->key(0x04, false, kNone));
  switch_to_german_layout();
  observer_->clear();
  for (const std::uint32_t usage : {0x1Cu, 0x1Du}) {  // y and z, swapped in the German layout
    ASSERT_TRUE(injector_->key(usage, true, kNone));
    ASSERT_TRUE(injector_->key(usage, false, kNone));
  }
  ASSERT_TRUE(observer_->wait_for_events(4, 2s));
  EXPECT_EQ(observer_->typed(), (V{"down y", "up y", "down z", "up z"}));
  EXPECT_EQ(observer_->keys_down(), V{});
}

// With two layouts a page's key is the key of its US character in the first layout and is typed
// in that layout, whichever layout is in force, and the layout in force stays. (With one layout
// the key goes out without the layout being locked around it.)
TEST_F(DesktopKeyboard, WithTwoLayoutsAKeyIsTypedInTheFirstAndTheLayoutInForceStays) {
  ASSERT_EQ(std::system(("setxkbmap -display " + xvfb_->display() + " us,de").c_str()), 0);
  for (const int group : {1, 0}) {
    SCOPED_TRACE(group == 0 ? "us in force" : "de in force");
    observer_->lock_layout_group(group);
    observer_->clear();
    ASSERT_TRUE(injector_->key(0x1C, true, kNone));  // y, a z in German
    ASSERT_TRUE(injector_->key(0x1C, false, kNone));
    ASSERT_TRUE(observer_->wait_for_events(2, 2s));
    EXPECT_EQ(observer_->typed(), (V{"down y", "up y"}));
    EXPECT_EQ(observer_->layout_group(), group);
  }
}

TEST_F(DesktopKeyboard, UsagesWithoutAKeyFailAndSendNothing) {
  const std::uint32_t usages[] = {0x00, 0x03, 0x66, 0x82, 0xA5, 0xE8, 0x00070004, 0xFFFFFFFF};
  for (const std::uint32_t usage : usages) {
    SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << usage);
    const auto sent = injector_->key(usage, true, KeyMods{true, true, true, true});
    ASSERT_FALSE(sent);
    char expected[64];
    snprintf(expected, sizeof expected, "key() failed for HID 0x%04x", usage);
    EXPECT_EQ(sent.error().message, expected);
    ASSERT_TRUE(sent.error().cause);
  }
  const RawCounts raw = observer_->raw();
  EXPECT_EQ(raw.key_press, 0);
  EXPECT_EQ(observer_->events(), V{});
}

}  // namespace
