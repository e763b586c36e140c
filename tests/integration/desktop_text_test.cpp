// Typed text through the in-process desktop injector on a private Xvfb: exact characters on the
// us, de and fr layouts, read by a client that looks each key up as it arrives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "keys/typed_text.h"
#include "support/desktop_fixture.h"
#include "support/desktop_loop_driver.h"
#include "support/text_watcher.h"
#include "support/typed_now.h"

using namespace testing_support;
using V = std::vector<std::string>;

namespace {

constexpr KeyMods kNone{};
constexpr KeyMods kShift{.shift = true};

std::u32string characters(const std::string& utf8) {
  auto decoded = characters_to_type(utf8);
  EXPECT_TRUE(decoded) << decoded.error().message;
  return decoded ? *decoded : std::u32string{};
}

struct Layout {
  const char* name;
  const char* ad01;  // the first symbol of the key <AD01> (Q on a US keyboard)
  const char* ad06;  // and of <AD06> (Y)
};
constexpr Layout kUs{"us", "q", "y"};
constexpr Layout kDe{"de", "q", "z"};
constexpr Layout kFr{"fr", "a", "y"};

class DesktopText : public DesktopFixture {
 protected:
  void SetUp() override {
    DesktopFixture::SetUp();
    watcher_ = std::make_unique<TextWatcher>(xvfb_->display());
  }
  void TearDown() override {
    watcher_.reset();
    DesktopFixture::TearDown();
  }

  // Switches the server's layout as a user would, and checks that it took by the keys that
  // tell the three apart (expect_layout).
  void switch_layout(const Layout& layout) {
    const std::string display = xvfb_->display();
    ASSERT_EQ(std::system(("setxkbmap -display " + display + " " + layout.name).c_str()), 0);
    expect_layout(layout);
  }

  void expect_layout(const Layout& layout) {
    const std::string display = xvfb_->display();
    std::string keymap;
    if (FILE* out = popen(("xkbcomp " + display + " - 2>/dev/null").c_str(), "r")) {
      char chunk[4096];
      while (const std::size_t n = fread(chunk, 1, sizeof chunk, out)) keymap.append(chunk, n);
      pclose(out);
    }
    for (const auto& [key, sym] : {std::pair{"AD01", layout.ad01}, {"AD06", layout.ad06}}) {
      const std::regex shown(std::string("key <") + key + R"(> \{[^}]*\[\s*)" + sym + ",");
      ASSERT_TRUE(std::regex_search(keymap, shown))
          << "the layout " << layout.name << " did not take";
    }
    observer_->sync();
  }

  // Types `text` and waits for the watcher to have read as many bytes as were typed.
  void type_and_read(const std::string& text) {
    const std::size_t before = watcher_->text().size();
    const auto typed = testing_support::type_now(*injector_, characters(text));
    ASSERT_TRUE(typed) << typed.error().message;
    ASSERT_TRUE(watcher_->wait_for_bytes(before + text.size(), 10s)) << watcher_->text();
  }

  // Nothing down, nothing latched or locked but what the test locked, nothing bound.
  void expect_keyboard_clean(const std::vector<std::uint64_t>& mapping_before) {
    observer_->sync();
    EXPECT_EQ(observer_->keys_down(), V{});
    EXPECT_EQ(keyboard_mapping(xvfb_->display()), mapping_before);
  }

  std::unique_ptr<TextWatcher> watcher_;
};

TEST_F(DesktopText, SymbolsAndLettersComeOutExactOnEveryLayout) {
  const std::string text =
      "y z Y @ \" / { } \\ [ ] | ~ ^ ` \u20ac \u00df \u00e4 \u00e9 \u00e7 \u0142";
  for (const Layout& layout : {kUs, kDe, kFr}) {
    SCOPED_TRACE(layout.name);
    switch_layout(layout);
    const auto mapping = keyboard_mapping(xvfb_->display());
    const std::size_t before = watcher_->text().size();
    type_and_read(text);
    EXPECT_EQ(watcher_->text().substr(before), text);
    EXPECT_EQ(watcher_->dead_keys(), 0);
    expect_keyboard_clean(mapping);
  }
}

TEST_F(DesktopText, NewlineAndTabArePressedAsReturnAndTab) {
  const auto mapping = keyboard_mapping(xvfb_->display());
  type_and_read("a\tb\nc");
  EXPECT_EQ(watcher_->text(), "a\tb\nc");
  expect_keyboard_clean(mapping);
}

// The page's Shift is let go for the text and is down again after it.
TEST_F(DesktopText, AModifierThePageHoldsIsLiftedAroundTheText) {
  ASSERT_TRUE(injector_->key(0x52, true, kShift));  // Up, which types nothing
  ASSERT_TRUE(injector_->key(0x52, false, kShift));
  ASSERT_EQ(observer_->keys_down(), V{"Shift_L"});
  type_and_read("aB1!");
  EXPECT_EQ(watcher_->text(), "aB1!");
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{"Shift_L"});
  ASSERT_TRUE(injector_->release_all());
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{});
}

TEST_F(DesktopText, AModifierKeyThePageHoldsAsAKeyIsLiftedToo) {
  ASSERT_TRUE(injector_->key(0xE1, true, kNone));  // left Shift, as a key
  type_and_read("ab");
  EXPECT_EQ(watcher_->text(), "ab");
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{"Shift_L"});
  ASSERT_TRUE(injector_->key(0xE1, false, kNone));
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{});
}

// In the physical key mode a page holding right Alt holds the German layout's AltGr key itself:
// lifted around each character, `q` stays `q` (not `@`), and AltGr is down again afterwards.
TEST_F(DesktopText, InThePhysicalModeAHeldAltGrKeyIsLiftedToo) {
  injector_.reset();
  auto made = make_desktop_injector(KeyMode::Physical);
  ASSERT_TRUE(made) << made.error().message;
  injector_ = *made;
  switch_layout(kDe);
  ASSERT_TRUE(injector_->key(0xE6, true, kNone));  // right Alt, by position
  observer_->sync();
  ASSERT_EQ(observer_->keys_down(), V{"ISO_Level3_Shift"});
  type_and_read("qe@\u20ac");
  EXPECT_EQ(watcher_->text(), "qe@\u20ac");
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{"ISO_Level3_Shift"});
  ASSERT_TRUE(injector_->key(0xE6, false, kNone));
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{});
}

// After a text the page's keys still follow the desktop's layout: the text left it as it was.
TEST_F(DesktopText, KeysAfterATextFollowTheLayoutStill) {
  switch_layout(kDe);
  type_and_read("hello");
  for (const std::uint32_t usage : {0x1Cu, 0x1Du}) {  // y and z
    ASSERT_TRUE(injector_->key(usage, true, kNone));
    ASSERT_TRUE(injector_->key(usage, false, kNone));
  }
  ASSERT_TRUE(watcher_->wait_for_bytes(7, 5s));
  EXPECT_EQ(watcher_->text(), "helloyz");
  expect_layout(kDe);
}

// With two layouts, a character only the other one has is typed with the layout switched around
// it, and the layout in force is the same before and after.
TEST_F(DesktopText, ACharacterOfTheOtherLayoutIsTypedInIt) {
  ASSERT_EQ(std::system(("setxkbmap -display " + xvfb_->display() + " us,de").c_str()), 0);
  const auto mapping = keyboard_mapping(xvfb_->display());
  for (const int group : {0, 1}) {
    SCOPED_TRACE(group == 0 ? "us in force" : "de in force");
    observer_->lock_layout_group(group);
    const std::size_t before = watcher_->text().size();
    type_and_read("z\u00f6y@");
    EXPECT_EQ(watcher_->text().substr(before), "z\u00f6y@");
    EXPECT_EQ(observer_->layout_group(), group);
    expect_keyboard_clean(mapping);
  }
}

TEST_F(DesktopText, CapsLockLockedStaysLockedAndTheTextStaysExact) {
  const auto mapping = keyboard_mapping(xvfb_->display());
  observer_->set_caps_lock(true);
  type_and_read("aB \u00e9\u0142\u00c9");
  EXPECT_EQ(watcher_->text(), "aB \u00e9\u0142\u00c9");
  EXPECT_TRUE(observer_->caps_lock());
  expect_keyboard_clean(mapping);
  observer_->set_caps_lock(false);
}

TEST_F(DesktopText, TwoThousandRandomCharactersComeOutExact) {
  // Printable ASCII, Latin-1 letters and signs, and characters no layout here has a key for.
  std::u32string pool;
  for (char32_t c = 0x20; c < 0x7F; ++c) pool += c;
  pool += U"\u00e4\u00f6\u00fc\u00df\u00e9\u00e8\u00e7\u00e0\u00a3\u00a7\u00b5\u00d7\u00f7";
  pool += U"\u0142\u0153\u20ac\u03b1\u03b2\u03a9\u0436\u0448\u4e2d\u6587\u2603";
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::u32string text;
  for (int i = 0; i < 2000; ++i) text += pool[pick(random)];
  std::string utf8;
  for (const char32_t c : text) {
    // Encoded by hand: the watcher's text is compared byte for byte.
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  for (const Layout& layout : {kUs, kDe}) {
    SCOPED_TRACE(layout.name);
    switch_layout(layout);
    const auto mapping = keyboard_mapping(xvfb_->display());
    const std::size_t before = watcher_->text().size();
    const auto typed = testing_support::type_now(*injector_, text);
    ASSERT_TRUE(typed) << typed.error().message;
    ASSERT_TRUE(watcher_->wait_for_bytes(before + utf8.size(), 10s));
    const std::string seen = watcher_->text().substr(before);
    ASSERT_EQ(seen.size(), utf8.size());
    EXPECT_TRUE(seen == utf8) << "first difference at byte "
                              << (std::mismatch(seen.begin(), seen.end(), utf8.begin()).first -
                                  seen.begin());
    EXPECT_EQ(watcher_->dead_keys(), 0);
    expect_keyboard_clean(mapping);
  }
}

// Typing stops at the next character once asked, by the stop token or by a release_all, and
// leaves nothing down and nothing bound; what came out is the start of the text.
TEST_F(DesktopText, StopAndReleaseAllEndTheTextBetweenCharacters) {
  std::u32string text;
  for (int i = 0; i < 400; ++i) text += i % 5 == 4 ? U'\u00e9' : U'a';  // é needs a spare key
  std::string utf8;
  for (const char32_t c : text) utf8 += c == U'a' ? std::string("a") : std::string("\u00e9");
  for (const bool by_release_all : {false, true}) {
    SCOPED_TRACE(by_release_all ? "release_all" : "stop token");
    const auto mapping = keyboard_mapping(xvfb_->display());
    const std::size_t before = watcher_->text().size();
    std::stop_source stop;
    Result<void> typed;
    // The release comes from another page, as sessions make it: on the desktop loop.
    testing_support::DesktopLoopDriver desktop(injector_);
    std::thread typist([&] { typed = desktop.type_text(text, stop.get_token()); });
    ASSERT_TRUE(watcher_->wait_for_bytes(before + 20, 10s));
    if (by_release_all) {
      ASSERT_TRUE(desktop.release_all());
    } else {
      stop.request_stop();
    }
    typist.join();
    EXPECT_TRUE(typed) << typed.error().message;
    observer_->sync();
    const std::string seen = watcher_->text().substr(before);
    EXPECT_LT(seen.size(), utf8.size());
    EXPECT_EQ(utf8.substr(0, seen.size()), seen);
    expect_keyboard_clean(mapping);
  }
}

// Another page's Shift+b, sent while a text is typed, lands between characters, never inside
// one: no character of the text is shifted and every B comes out whole.
TEST_F(DesktopText, AnotherPagesKeysLandBetweenCharacters) {
  const std::u32string text(300, U'a');
  Result<void> typed;
  testing_support::DesktopLoopDriver desktop(injector_);
  std::thread typist([&] { typed = desktop.type_text(text); });
  ASSERT_TRUE(watcher_->wait_for_bytes(5, 10s));
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(desktop.key(0x05, true, kShift));
    ASSERT_TRUE(desktop.key(0x05, false, kNone));
  }
  typist.join();
  ASSERT_TRUE(typed) << typed.error().message;
  ASSERT_TRUE(watcher_->wait_for_bytes(340, 10s));
  const std::string seen = watcher_->text();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'a'), 300) << seen;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 'B'), 40) << seen;
  EXPECT_EQ(seen.size(), 340u) << seen;
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), V{});
}

TEST_F(DesktopText, AfterShutdownATextFailsAndTypesNothing) {
  ASSERT_TRUE(injector_->shutdown());
  const auto typed = testing_support::type_now(*injector_, U"abc");
  ASSERT_FALSE(typed);
  observer_->sync();
  EXPECT_EQ(watcher_->presses(), 0);
  EXPECT_EQ(observer_->keys_down(), V{});
}

}  // namespace
