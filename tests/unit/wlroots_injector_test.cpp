// The Wayland device under the held-input core, over a scripted wlroots device: the codes it
// sends for each call in each key mode, and text typed in the keyboard's keymap or in one of its
// own. What the core does with any device is tested in core_injector_test.cpp.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "device_call_cases.h"
#include "scripted_input.h"
#include "support/desktop_loop_driver.h"
#include "support/typed_now.h"
#include "wayland/wayland_injector.h"

namespace {

using scripted_input::eventually;
using scripted_input::left_down;
using scripted_input::Script;
using V = std::vector<std::string>;

std::string key_name(std::uint32_t code) {
  static const std::map<std::uint32_t, std::string> names = {{KEY_LEFTSHIFT, "Shift"},
                                                             {KEY_LEFTCTRL, "Ctrl"},
                                                             {KEY_LEFTALT, "Alt"},
                                                             {KEY_LEFTMETA, "Meta"},
                                                             {KEY_RIGHTALT, "AltGr"},
                                                             {KEY_RIGHTSHIFT, "RShift"},
                                                             {KEY_ENTER, "Return"},
                                                             {KEY_TAB, "Tab"},
                                                             {KEY_A, "a"},
                                                             {KEY_B, "b"},
                                                             {KEY_C, "c"}};
  const auto it = names.find(code);
  return it != names.end() ? it->second : std::to_string(code);
}

std::shared_ptr<const Keymap> us_keymap() {
  static const std::shared_ptr<const Keymap> keymap = [] {
    auto compiled = Keymap::us();
    if (!compiled) throw std::runtime_error(compiled.error().message);
    return std::make_shared<const Keymap>(std::move(*compiled));
  }();
  return keymap;
}

// The keysym a keymap's key gives at its first level, by Linux key code.
xkb_keysym_t keysym_of(const Keymap& keymap, std::uint32_t evdev_key) {
  const xkb_keysym_t* syms = nullptr;
  if (xkb_keymap_key_get_syms_by_level(keymap.get(), evdev_key + 8, 0, 0, &syms) != 1) return 0;
  return syms[0];
}

class ScriptedDevice final : public VirtualInput {
 public:
  explicit ScriptedDevice(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  /// The keymap last given to use_keymap, while it is in force.
  std::shared_ptr<const Keymap> temporary;
  Result<LayoutBox> layout_box() const override {
    if (auto r = script_->act("box", "the compositor reports no output"); !r) {
      return fail(r.error());
    }
    return LayoutBox{0, 0, 2000, 1000};
  }
  Result<void> move_to(unsigned x, unsigned y, const LayoutBox&) override {
    return script_->act(fmt::format("move {} {}", x, y), "move");
  }
  Result<void> button(std::uint32_t code, bool down) override {
    return script_->act(fmt::format("button {} {}", code, down ? "down" : "up"), "button");
  }
  Result<void> notch(ScrollAxis axis, bool positive) override {
    return script_->act(
        fmt::format("notch {} {}", axis == ScrollAxis::Vertical ? "v" : "h", positive ? "+" : "-"),
        "notch");
  }
  // A key of a temporary keymap is named by the character it is bound to there.
  Result<void> key(std::uint32_t code, bool down) override {
    std::string name = key_name(code);
    if (temporary && keysym_of(*us_keymap(), code) == 0) {
      char utf8[8] = "";
      xkb_keysym_to_utf8(keysym_of(*temporary, code), utf8, sizeof utf8);
      name = fmt::format("bound {}", utf8);
    }
    return script_->act(fmt::format("key {} {}", name, down ? "down" : "up"), "key");
  }
  Result<KeymapInForce> keymap() override {
    return KeymapInForce{temporary ? temporary : us_keymap(), {}};
  }
  Result<void> use_keymap(std::shared_ptr<const Keymap> keymap) override {
    auto used = script_->act(keymap ? "keymap temporary" : "keymap own", "keymap");
    if (used) temporary = std::move(keymap);
    return used;
  }
  Result<void> use_layout(std::optional<std::uint32_t> layout) override {
    return script_->act(fmt::format("layout {}", layout ? std::to_string(*layout) : "keys"),
                        "layout");
  }
  Result<void> settle(std::chrono::milliseconds) override { return script_->act("settle", "sync"); }

 private:
  std::shared_ptr<Script> script_;
};

std::string cause_of(const Error& error) { return error.cause ? error.cause->message : "(none)"; }

constexpr KeyMods kNone{};
constexpr KeyMods kShift{.shift = true};
constexpr KeyMods kCtrl{.ctrl = true};

struct Fixture {
  explicit Fixture(KeyMode mode = KeyMode::Us) : injector(make_device(), nullptr, nullptr, mode) {}
  std::shared_ptr<Script> script = std::make_shared<Script>();
  ScriptedDevice* device = nullptr;
  WaylandInjector injector;

 private:
  std::unique_ptr<VirtualInput> make_device() {
    auto made = std::make_unique<ScriptedDevice>(script);
    device = made.get();
    return made;
  }
};

// Linux button codes, one notch per event on its axis, the modifier flags as the left-hand
// modifier keys; the layout box as the compositor gives it.
TEST(WlrootsInjectorFake, CallsBecomeLinuxButtonCodesNotchesAndKeyCodes) {
  Fixture f;
  for (const auto& c : device_call_cases::cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call(f.injector));
    EXPECT_EQ(f.script->take_calls(), c.wlroots);
  }
}

// Without a clipboard on the session, setting fails and reading gives the empty text.
TEST(WlrootsInjectorFake, WithoutAClipboardSettingFailsAndReadingIsEmpty) {
  Fixture f;
  const auto set = f.injector.clip_set_text("x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "clipboard set_text failed");
  EXPECT_EQ(cause_of(set.error()), "no clipboard on this Wayland session");
  EXPECT_EQ(f.injector.clip_get_text().value_or("error"), "");
}

// The physical mode presses the key position a usage names (right-hand modifiers are the
// right-hand keys); the default mode keeps the left-hand ones. Keypad usages are the same in both.
TEST(WlrootsInjectorFake, EachKeyModePressesItsOwnKeyForAUsageAndReleasesTheSame) {
  struct Case {
    std::uint32_t usage;
    const char* us;
    const char* physical;
  };
  const Case cases[] = {
      {0xE6, "Alt", "AltGr"},     // AltRight
      {0xE5, "Shift", "RShift"},  // ShiftRight
      {0x04, "a", "a"},
      {0x63, "83", "83"},  // Keypad . (KEY_KPDOT)
  };
  for (const KeyMode mode : {KeyMode::Us, KeyMode::Physical}) {
    Fixture f(mode);
    EXPECT_EQ(f.injector.key_mode(), mode);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} 0x{:x}", to_string(mode), c.usage));
      const std::string key = mode == KeyMode::Us ? c.us : c.physical;
      ASSERT_TRUE(f.injector.key(c.usage, true, kNone));
      ASSERT_TRUE(f.injector.release_all());
      EXPECT_EQ(f.script->take_calls(),
                (V{"key " + key + " down", "key " + key + " up", "settle"}));
    }
  }
}

// The modifiers a page holds, as flags or as modifier keys, go up before each character and down
// again after it: a page's key between two characters finds them as its page left them.
TEST(WlrootsInjectorFake, TypedTextLiftsThePagesModifiersAroundEachCharacter) {
  struct Case {
    const char* name;
    KeyMode mode;
    std::uint32_t usage;  // held by the page
    KeyMods mods;
    V held;  // what the page holds on the device
  };
  const Case cases[] = {
      {"Ctrl as a flag", KeyMode::Us, 0x06, kCtrl, V{"key Ctrl", "key c"}},
      {"ShiftLeft as a key", KeyMode::Us, 0xE1, kNone, V{"key Shift"}},
      {"AltRight as a key by position", KeyMode::Physical, 0xE6, kNone, V{"key AltGr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.mode);
    ASSERT_TRUE(f.injector.key(c.usage, true, c.mods));
    V calls = f.script->take_calls();
    const std::string& modifier = c.held.front();
    ASSERT_TRUE(testing_support::type_now(f.injector, U"aB\n"));
    const V typed = f.script->take_calls();
    EXPECT_EQ(typed,
              (V{modifier + " up", "key a down", "key a up", modifier + " down", modifier + " up",
                 "key Shift down", "key b down", "key b up", "key Shift up", modifier + " down",
                 modifier + " up", "key Return down", "key Return up", modifier + " down"}));
    calls.insert(calls.end(), typed.begin(), typed.end());
    EXPECT_EQ(left_down(calls), c.held);
    ASSERT_TRUE(f.injector.release_all());
    const V released = f.script->take_calls();
    calls.insert(calls.end(), released.begin(), released.end());
    EXPECT_EQ(left_down(calls), V{});
  }
}

// Every character the keymap lacks, across the text, is bound on one temporary keymap; the own
// keymap is back once the text is done.
TEST(WlrootsInjectorFake, CharactersNoKeyTypesAreBoundOnOneTemporaryKeymap) {
  Fixture f;
  ASSERT_TRUE(testing_support::type_now(f.injector, U"\u0142a\u00e9\u0142"));
  EXPECT_EQ(f.script->take_calls(),
            (V{"keymap temporary", "key bound \u0142 down", "key bound \u0142 up", "key a down",
               "key a up", "key bound \u00e9 down", "key bound \u00e9 up", "key bound \u0142 down",
               "key bound \u0142 up", "keymap own"}));
  EXPECT_EQ(f.device->temporary, nullptr);
}

// A refused call ends the text where it stands: what went down is let go, the own keymap is
// put back, and the call fails as type_text.
TEST(WlrootsInjectorFake, ARefusedCallEndsTheTextWithNothingHeldAndTheKeymapBack) {
  struct Case {
    const char* name;
    std::u32string text;
    std::set<std::string> failing;
    V sent;
  };
  const Case cases[] = {
      {"a key's press",
       U"aB",
       {"key b down"},
       V{"key a down", "key a up", "key Shift down", "key b down", "key b up", "key Shift up"}},
      {"a bound key's press",
       U"\u0142a",
       {"key bound \u0142 down"},
       V{"keymap temporary", "key bound \u0142 down", "key bound \u0142 up", "keymap own"}},
      {"the temporary keymap",
       U"a\u0142",
       {"keymap temporary"},
       V{"key a down", "key a up", "keymap temporary", "keymap own"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.script->failing = c.failing;
    const auto typed = testing_support::type_now(f.injector, c.text);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, "type_text failed");
    EXPECT_EQ(cause_of(typed.error()),
              "simulating input failed: (" +
                  std::string(c.failing.begin()->substr(0, 6) == "keymap" ? "keymap" : "key") +
                  ")");
    const V calls = f.script->take_calls();
    EXPECT_EQ(calls, c.sent);
    EXPECT_EQ(left_down(calls), V{});
    EXPECT_EQ(f.device->temporary, nullptr);
  }
}

// A stop (the page went away, or asked for a release) or another page's release_all that came in
// while the text was typed ends it before the next character, as a success, with the keymap back:
// the pages' modifiers down again after a stop, nothing held after a release_all. The release_all
// reaches the desktop loop during the first character and is made before the second.
TEST(WlrootsInjectorFake, AStopOrAReleaseAllEndsTheTextBeforeTheNextCharacter) {
  for (const bool by_release_all : {false, true}) {
    SCOPED_TRACE(by_release_all ? "release_all" : "stop");
    auto script = std::make_shared<Script>();
    auto made = std::make_unique<ScriptedDevice>(script);
    ScriptedDevice* device = made.get();
    std::stop_source stop;
    bool interrupted = false;
    testing_support::DesktopLoopDriver driver(
        std::make_shared<WaylandInjector>(std::move(made), nullptr));
    ASSERT_TRUE(driver.key(0x06, true, kShift));
    ASSERT_TRUE(driver.key(0x06, false, kShift));
    script->take_calls();
    script->during = [&](const std::string& call) {
      if (call != "key bound \u0142 up" || interrupted) return;
      interrupted = true;
      if (!by_release_all) {
        stop.request_stop();
        return;
      }
      driver.loop().post([](Injector& injector) { EXPECT_TRUE(injector.release_all()); });
    };
    ASSERT_TRUE(driver.type_text(U"\u0142ab", stop.get_token()));
    V calls = script->take_calls();
    EXPECT_EQ(left_down(calls), by_release_all ? V{} : V{"key Shift"});
    const V typed{"key Shift up", "keymap temporary", "key bound \u0142 down",
                  "key bound \u0142 up", "key Shift down"};
    ASSERT_GE(calls.size(), typed.size());
    EXPECT_EQ(V(calls.begin(), calls.begin() + 5), typed);
    // The rest: the keymap put back and, for release_all, its release and wait for the
    // compositor, in either order; no other key.
    std::sort(calls.begin() + 5, calls.end());
    EXPECT_EQ(V(calls.begin() + 5, calls.end()),
              (by_release_all ? V{"key Shift up", "keymap own", "settle"} : V{"keymap own"}));
    // The loop is idle: the device may be read here.
    EXPECT_EQ(device->temporary, nullptr);
  }
}

TEST(WlrootsInjectorFake, AfterShutdownTypedTextFailsWithoutReachingTheDevice) {
  Fixture f;
  ASSERT_TRUE(f.injector.shutdown());
  const auto typed = testing_support::type_now(f.injector, U"a");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "type_text failed");
  EXPECT_EQ(cause_of(typed.error()),
            "simulating input failed: (input has stopped: the stub is shutting down)");
  EXPECT_EQ(f.script->take_calls(), V{});
}

}  // namespace
