// Key modes and typed text through the in-process wlroots injector on a headless sway whose
// layout is German, set as a sway user sets it: for a keyboard on the seat ("input * xkb_layout
// de", which sway gives every keyboard it configures), or for a seat without a keyboard (the
// XKB_DEFAULT_LAYOUT the injector's own keymap defaults read). A real client records what each
// key typed in the keymap the seat announced to it.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "backends/wlroots/wlroots_backend.h"
#include "support/scoped_env.h"
#include "support/typed_now.h"
#include "wayland/headless_compositor.h"
#include "wayland/seat_keyboard.h"
#include "wayland/wayland_connection.h"
#include "wayland/wayland_observer.h"

using namespace testing_support;
using V = std::vector<std::string>;

namespace {

const WaylandObserver::Layout kSwayLayout = {{"HEADLESS-1", {0, 0, 1280, 800}},
                                             {"HEADLESS-2", {1400, 0, 800, 500}}};

/// Where the desktop's layout comes from, and the key mode the injector runs in.
struct Desktop {
  const char* name;
  KeyMode mode;
  const char* sway_config;
  const char* seat_layout;         // a keyboard on the seat before the injector starts, or null
  const char* xkb_default_layout;  // the injector process's XKB_DEFAULT_LAYOUT
  std::string layout;              // the layout keys are read in: "de" or "us"
};

void PrintTo(const Desktop& desktop, std::ostream* out) { *out << desktop.name; }

const Desktop kPhysicalSeatDe{
    "PhysicalSeatKeyboardDe", KeyMode::Physical, "input * xkb_layout de", "de", nullptr, "de"};
const Desktop kPhysicalDefaultDe{
    "PhysicalNoKeyboardXkbDefaultDe", KeyMode::Physical, "", nullptr, "de", "de"};
const Desktop kUsOnSeatDe{
    "UsModeSeatKeyboardDe", KeyMode::Us, "input * xkb_layout de", "de", nullptr, "us"};
const Desktop kPhysicalSeatUs{"PhysicalSeatKeyboardUs", KeyMode::Physical, "", "us", nullptr, "us"};

// The key names of modifier keys, which the tables leave out.
bool is_modifier_event(const std::string& event) {
  for (const char* name : {"Shift_", "Control_", "Alt_", "Super_", "ISO_Level3_Shift"}) {
    if (event.find(name) != std::string::npos) return true;
  }
  return false;
}

// The injector, in this process, on the compositor the environment names.
Result<std::shared_ptr<Injector>> open_injector(KeyMode mode) {
  auto connection = WaylandConnection::open();
  if (!connection) return fail(std::move(connection).error());
  return make_wayland_injector(*connection, nullptr, mode, wlroots_device());
}

class WaylandKeys : public ::testing::TestWithParam<Desktop> {
 protected:
  void SetUp() override {
    const Desktop& desktop = GetParam();
    sway_ =
        std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::Sway, desktop.sway_config);
    if (desktop.seat_layout != nullptr) {
      seat_keyboard_ = std::make_unique<SeatKeyboard>(sway_->socket_path(), desktop.seat_layout);
    }
    observer_ = std::make_unique<WaylandObserver>(sway_->socket_path(), kSwayLayout);
    env_ = scoped_env(sway_->env());
    env_.push_back(std::make_unique<ScopedEnv>("XKB_DEFAULT_LAYOUT", desktop.xkb_default_layout));
    auto made = open_injector(desktop.mode);
    ASSERT_TRUE(made) << made.error().message;
    injector_ = *made;
    ASSERT_EQ(injector_->key_mode(), desktop.mode);
    ASSERT_TRUE(observer_->wait_until([&] { return observer_->has_pointer_and_keyboard(); }));
    // One key makes the injector's keyboard the seat's active one: its keymap is the client's.
    ASSERT_TRUE(injector_->key(0x2C, true, {}));  // Space
    ASSERT_TRUE(injector_->key(0x2C, false, {}));
    ASSERT_TRUE(observer_->wait_until([&] { return observer_->typed() == " "; }));
    keymap_ = observer_->keymap();
    keymaps_seen_ = observer_->keymaps_seen();
  }
  void TearDown() override {
    injector_.reset();
    observer_.reset();
    seat_keyboard_.reset();
    sway_.reset();
  }

  // The key presses the client saw since set-up, modifier keys left out.
  V key_downs() const {
    V downs;
    for (const std::string& event : observer_->events_starting("key ")) {
      if (event.find(" down") != std::string::npos && !is_modifier_event(event)) {
        downs.push_back(event);
      }
    }
    downs.erase(downs.begin());  // set-up's space
    return downs;
  }

  bool nothing_held() const {
    return observer_->keys_down() == 0 && observer_->modifiers().empty();
  }

  std::unique_ptr<HeadlessCompositor> sway_;
  std::unique_ptr<SeatKeyboard> seat_keyboard_;
  std::unique_ptr<WaylandObserver> observer_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<Injector> injector_;
  std::string keymap_;  // the keymap the client had once the injector's keyboard was active
  std::size_t keymaps_seen_ = 0;
};

// A usage presses its key position in the physical mode, read in the desktop's layout; in the
// default mode the US character, whatever the desktop's layout.
TEST_P(WaylandKeys, UsagesPressTheKeysOfTheirMode) {
  struct Row {
    std::vector<std::uint32_t> held;  // usages held around the key, as the page sends them
    std::uint32_t usage;
    KeyMods mods;
    const char* de;  // what the client sees in the physical mode on de
    const char* us;  // ... on us, and in the default mode everywhere
  };
  const Row rows[] = {
      {{}, 0x1C, {}, "key z down", "key y down"},                                   // KeyY
      {{}, 0x1F, {.shift = true}, "key quotedbl down shift", "key at down shift"},  // Digit2
      {{0xE6}, 0x14, {}, "key at down", "key q down alt"},               // AltRight + KeyQ
      {{0xE6}, 0x08, {}, "key EuroSign down", "key e down alt"},         // AltRight + KeyE
      {{}, 0x33, {}, "key odiaeresis down", "key semicolon down"},       // Semicolon
      {{}, 0x1C, {.ctrl = true}, "key z down ctrl", "key y down ctrl"},  // Ctrl + KeyY
  };
  V expected;
  for (const Row& row : rows) {
    for (const std::uint32_t held : row.held) ASSERT_TRUE(injector_->key(held, true, row.mods));
    ASSERT_TRUE(injector_->key(row.usage, true, row.mods));
    ASSERT_TRUE(injector_->key(row.usage, false, row.mods));
    for (const std::uint32_t held : row.held) ASSERT_TRUE(injector_->key(held, false, row.mods));
    ASSERT_TRUE(injector_->key(row.usage, false, {}));  // lets the modifiers go
    expected.push_back(GetParam().layout == "de" ? row.de : row.us);
  }
  EXPECT_TRUE(observer_->wait_until([&] { return key_downs() == expected && nothing_held(); }))
      << ::testing::PrintToString(observer_->events());
  EXPECT_EQ(observer_->keymap(), keymap_) << "the keys changed the keymap";
}

// Text comes out exactly in either mode and on either layout: characters the keymap has by
// their keys, the others through a temporary keymap, after which the seat's is back.
TEST_P(WaylandKeys, TextIsTypedExactlyAndTheKeymapComesBack) {
  const std::u32string text =
      U"y z Y @ \" / { } \\ [ ] | ~ ^ ` \u20ac \u00df \u00e4 \u00e9 \u00e7 \u0142\n\tend";
  const std::string utf8 =
      "y z Y @ \" / { } \\ [ ] | ~ ^ ` \u20ac \u00df \u00e4 \u00e9 \u00e7 \u0142\n\tend";
  // A page holding Shift after a key: lifted while the text is typed, pressed again after it.
  ASSERT_TRUE(injector_->key(0x04, true, {.shift = true}));
  ASSERT_TRUE(injector_->key(0x04, false, {.shift = true}));
  ASSERT_TRUE(testing_support::type_now(*injector_, text));
  EXPECT_TRUE(observer_->wait_until([&] { return observer_->typed() == " A" + utf8; }))
      << observer_->typed();
  EXPECT_GT(observer_->keymaps_seen(), keymaps_seen_) << "no temporary keymap reached the client";
  EXPECT_TRUE(observer_->wait_until([&] { return observer_->keymap() == keymap_; }))
      << "the seat's keymap did not come back";
  EXPECT_TRUE(observer_->wait_until([&] { return observer_->modifiers() == "shift"; }));
  ASSERT_TRUE(injector_->release_all());
  EXPECT_TRUE(observer_->wait_until([&] { return nothing_held(); }));
}

// A modifier key a page holds (not a modifier flag) is lifted around each typed character and
// pressed again after it: the character comes out as itself, and the page's next key still has
// the modifier. AltRight is the third level on de in the physical mode, Alt elsewhere.
TEST_P(WaylandKeys, ModifierKeysAPageHoldsAreLiftedAroundEachCharacter) {
  struct Row {
    std::uint32_t held;  // the modifier key's usage
    char32_t character;  // typed while it is held
    // The client's key presses, the character's then KeyQ's: in the physical mode on de, then
    // on us and in the default mode everywhere.
    V de;
    V us;
  };
  const Row rows[] = {
      {0xE1, U'a', {"key a down", "key Q down shift"}, {"key a down", "key Q down shift"}},
      {0xE6, U'q', {"key q down", "key at down"}, {"key q down", "key q down alt"}},
  };
  V expected;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "usage 0x" << std::hex << row.held);
    ASSERT_TRUE(injector_->key(row.held, true, {}));
    ASSERT_TRUE(testing_support::type_now(*injector_, std::u32string(1, row.character)));
    ASSERT_TRUE(injector_->key(0x14, true, {}));  // KeyQ
    ASSERT_TRUE(injector_->key(0x14, false, {}));
    ASSERT_TRUE(injector_->key(row.held, false, {}));
    const V& presses = GetParam().layout == "de" ? row.de : row.us;
    expected.insert(expected.end(), presses.begin(), presses.end());
    EXPECT_TRUE(observer_->wait_until([&] { return key_downs() == expected && nothing_held(); }))
        << ::testing::PrintToString(observer_->events_starting("key"));
  }
}

// A stop while a long text is typed ends it at a character: nothing held and the keymap back.
TEST_P(WaylandKeys, AStopMidTextLeavesNothingHeldAndTheKeymapBack) {
  std::u32string text;
  for (int i = 0; i < 300; ++i) text += U"A\u00e9@";
  std::stop_source stop;
  Result<void> typed;
  std::thread typing(
      [&] { typed = testing_support::type_now(*injector_, text, stop.get_token()); });
  const bool started = observer_->wait_until([&] { return observer_->typed().size() > 20; });
  stop.request_stop();
  typing.join();
  ASSERT_TRUE(started);
  EXPECT_TRUE(typed) << typed.error().message;
  EXPECT_LT(observer_->typed().size(), 1 + 300 * 4) << "the text was not stopped";  // 4 bytes each
  const bool settled =
      observer_->wait_until([&] { return nothing_held() && observer_->keymap() == keymap_; });
  const V keys = observer_->events_starting("key");
  EXPECT_TRUE(settled) << "keys down " << observer_->keys_down() << ", modifiers \""
                       << observer_->modifiers() << "\", keymap "
                       << (observer_->keymap() == keymap_ ? "as it was" : "changed")
                       << "; last keys "
                       << ::testing::PrintToString(
                              V(keys.end() - std::min<std::size_t>(keys.size(), 8), keys.end()))
                       << ::testing::PrintToString(observer_->events_starting("observer"));
}

INSTANTIATE_TEST_SUITE_P(Desktops, WaylandKeys,
                         ::testing::Values(kPhysicalSeatDe, kPhysicalDefaultDe, kUsOnSeatDe,
                                           kPhysicalSeatUs),
                         [](const auto& info) { return std::string(info.param.name); });

// The seat's keymap changed by the user (swaymsg) while the injector runs: keys and text follow
// it, and a temporary keymap gives way to the new one, not the old.
TEST(WaylandKeysFollow, ThePhysicalModeFollowsTheSeatsNewKeymap) {
  HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, "input * xkb_layout de");
  SeatKeyboard keyboard(sway.socket_path(), "de");
  WaylandObserver observer(sway.socket_path(), kSwayLayout);
  const auto env = scoped_env(sway.env());
  auto injector = open_injector(KeyMode::Physical);
  ASSERT_TRUE(injector) << injector.error().message;
  ASSERT_TRUE(observer.wait_until([&] { return observer.has_pointer_and_keyboard(); }));
  auto tap = [&](std::uint32_t usage) {
    ASSERT_TRUE((*injector)->key(usage, true, {}));
    ASSERT_TRUE((*injector)->key(usage, false, {}));
  };
  tap(0x14);  // KeyQ: q on de
  ASSERT_TRUE(observer.wait_until([&] { return observer.typed() == "q"; })) << observer.typed();

  // The user switches the layout: sway gives its keyboards the new keymap (up to 1.9 virtual
  // ones too); a keyboard of the user's own then carries it, which the seat keyboard does itself.
  ASSERT_EQ(sway.swaymsg({"input", "*", "xkb_layout", "fr"}), 0);
  keyboard.set_layout("fr");
  // The new keymap reaches the injector on its own connection: keys are read in it from the
  // first key after it arrived, so the same key is tapped until it types the French letter. The
  // user goes on using their keyboard meanwhile: a key of the injector's sent before the new
  // keymap reached it announces its keyboard's old one, which sway 1.10 (leaving virtual
  // keyboards out of "input *") no longer replaces, until the user's keyboard is used again.
  ASSERT_TRUE(observer.wait_until([&] {
    keyboard.tap_shift();
    tap(0x14);
    return observer.typed().ends_with("a");
  })) << observer.typed();
  // A character neither layout has goes through a temporary keymap; the French one comes back.
  const std::string french = observer.keymap();
  ASSERT_TRUE(testing_support::type_now(**injector, U"\u4e2d"));
  tap(0x14);
  EXPECT_TRUE(observer.wait_until([&] {
    return observer.typed().ends_with("\u4e2da") && observer.keymap() == french;
  })) << observer.typed();
}

// A test window on sway that can stop reading its connection, as a busy application does.
class WaylandTextPace : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(made_) << made_.error().message;
    injector = *made_;
    ASSERT_TRUE(observer.wait_until([&] { return observer.has_pointer_and_keyboard(); }));
  }

  HeadlessCompositor sway{HeadlessCompositor::Kind::Sway, ""};
  WaylandObserver observer{sway.socket_path(), kSwayLayout};
  std::shared_ptr<Injector> injector;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_ = scoped_env(sway.env());
  Result<std::shared_ptr<Injector>> made_ = open_injector(KeyMode::Us);
};

// A busy application stops reading for a while: a long text typed meanwhile waits for it, and
// its compositor does not disconnect it for falling behind.
TEST_F(WaylandTextPace, AClientThatStopsReadingKeepsItsConnectionAndGetsTheWholeText) {
  // Shifted letters, four key events each. Sent one write per event, a client that read none of
  // them was disconnected after fewer than 200; one write per character leaves room for about
  // 300 here.
  const std::u32string text(240, U'Q');
  observer.hold_reading(true);
  ASSERT_TRUE(testing_support::type_now(*injector, text));
  observer.hold_reading(false);
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed().size() == text.size(); }))
      << observer.typed().size() << " of " << text.size() << " characters arrived "
      << ::testing::PrintToString(observer.events_starting("observer"));
  EXPECT_EQ(observer.typed(), std::string(text.size(), 'Q'));
}

// The same for a page's own key events, which go out one at a time: a burst of them reaches the
// application slowly enough that a moment of not reading does not cost it its connection. The
// moment is a time, not a count of events: however the burst is paced, a client that reads
// nothing is cut off after the same few hundred writes.
TEST_F(WaylandTextPace, AClientBusyForAMomentKeepsItsConnectionThroughABurstOfKeys) {
  // Shift goes down and up around every letter: four key events, each its own write. Sent as
  // fast as the compositor takes them, the client was cut off within the moment, after about 110
  // letters.
  constexpr std::size_t kLetters = 200;
  observer.hold_reading(true);
  std::thread page([&] {
    for (std::size_t i = 0; i < kLetters; ++i) {
      (void)injector->key(0x05, true, {.shift = true});
      (void)injector->key(0x05, false, {});
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  observer.hold_reading(false);
  page.join();
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed().size() == kLetters; }))
      << observer.typed().size() << " of " << kLetters << " letters arrived "
      << ::testing::PrintToString(observer.events_starting("observer"));
  EXPECT_EQ(observer.typed(), std::string(kLetters, 'B'));
}

}  // namespace
