// The X11 device under the held-input core, over a scripted input layer: what it sends the X
// server for each call (pixels, buttons, clicks, keysyms, keycodes) and how a text fails. What
// the core does with any device is tested in core_injector_test.cpp.

#include "backends/x11/desktop_injector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "device_call_cases.h"
#include "injector/core_injector.h"
#include "scripted_input.h"
#include "support/typed_now.h"

namespace {

using scripted_input::eventually;
using scripted_input::left_down;
using scripted_input::MemoryClipboard;
using V = std::vector<std::string>;

struct Script : scripted_input::Script {
  DisplaySize size{1920, 1080};
};

std::string key_name(KeyTarget target) {
  static const std::map<std::uint32_t, std::string> names = {
      {0xFFE1, "Shift_L"}, {0xFFE3, "Control_L"}, {0xFFE9, "Alt_L"}, {0xFFEB, "Super_L"}};
  if (target.kind == KeyTarget::Kind::Character) return std::string(1, char(target.value));
  const auto it = names.find(target.value);
  return it != names.end() ? it->second : fmt::format("{:#x}", target.value);
}

class ScriptedLayer final : public InputLayer {
 public:
  explicit ScriptedLayer(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  Result<DisplaySize> main_display_size() override {
    if (auto r = act("size", "unable to get the main display"); !r) return fail(r.error());
    return script_->size;
  }
  Result<void> move_to(int x, int y) override {
    return act(fmt::format("move {} {}", x, y), "unable to move the mouse");
  }
  Result<void> button(int button, bool down) override {
    return act(fmt::format("button {} {}", button, down ? "down" : "up"),
               "unable to enter mouse button");
  }
  Result<void> click(int button) override {
    return act(fmt::format("click {}", button), "unable to enter mouse button");
  }
  Result<void> key(KeyTarget target, bool down) override {
    return act(fmt::format("key {} {}", key_name(target), down ? "down" : "up"),
               "unable to enter key");
  }
  Result<void> key_code(int keycode, bool down) override {
    return act(fmt::format("code {} {}", keycode, down ? "down" : "up"), "unable to enter key");
  }
  Result<std::optional<std::chrono::milliseconds>> type_character(char32_t c) override {
    if (auto r = act(fmt::format("type {}", char(c)), "unable to type"); !r) return fail(r.error());
    return std::nullopt;
  }
  Result<std::chrono::milliseconds> unbind_text_keys(bool now) override {
    if (auto r = act(now ? "unbind all" : "unbind", "unable to unbind"); !r) return fail(r.error());
    return std::chrono::milliseconds{0};
  }

 private:
  Result<void> act(const std::string& call, std::string_view what) {
    return script_->act(call, what);
  }
  std::shared_ptr<Script> script_;
};

std::string cause_of(const Error& error) { return error.cause ? error.cause->message : "(none)"; }

constexpr KeyMods kNone{};
constexpr KeyMods kShift{.shift = true};
constexpr KeyMods kCtrl{.ctrl = true};

std::shared_ptr<CoreInjector> make_injector(std::shared_ptr<Script> script,
                                            KeyMode mode = KeyMode::Us) {
  return make_desktop_injector(std::make_unique<ScriptedLayer>(std::move(script)),
                               std::make_unique<MemoryClipboard>(), mode);
}

class DesktopInjectorFake : public ::testing::Test {
 protected:
  V take_calls() { return script_->take_calls(); }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::shared_ptr<CoreInjector> injector_ = make_injector(script_);
};

TEST_F(DesktopInjectorFake, PointerFractionsBecomePixelsOfTheSizeAskedEachTime) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    DisplaySize size;
    float x, y;
    std::string move;
  };
  const Case cases[] = {
      {{1920, 1080}, 0.5f, 0.5f, "move 960 540"},
      {{1920, 1080}, 1.0f, 1.0f, "move 1920 1080"},  // the width itself, not width - 1
      {{1920, 1080}, -0.3f, 7.0f, "move 0 1080"},    // clamped before scaling
      {{1920, 1080}, nan, 0.25f, "move 0 270"},
      {{1001, 701}, 0.5f, 0.5f, "move 500 350"},  // truncated, not rounded
      {{1001, 701}, 0.999f, 0.001f, "move 999 0"},
      {{4294967295u, 3000000000u}, 1.0f, 0.5f, fmt::format("move {} 1500000000", INT_MAX).c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.move);
    script_->size = c.size;
    ASSERT_TRUE(injector_->mouse_move(c.x, c.y));
    EXPECT_EQ(take_calls(), (V{"size", c.move}));
  }
}

// Buttons 1 to 3, wheel clicks 4 to 7 (up, down, left, right), the modifier flags as the
// left-hand modifier keysyms, and in the default mode the keysym of a usage's US character.
TEST_F(DesktopInjectorFake, CallsBecomeXButtonsClicksAndKeysyms) {
  for (const auto& c : device_call_cases::cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.call(*injector_));
    EXPECT_EQ(take_calls(), c.x11);
  }
  EXPECT_EQ(injector_->key_mode(), KeyMode::Us);
}

// A text is typed one character at a time through the layer, which finds the keys; a failure
// names the character, counted from 1, and the spare keycodes are unbound on the way out, or all
// at once by release_all.
TEST_F(DesktopInjectorFake, TypedTextFailsAtItsCharacterAndUnbindsItsKeys) {
  ASSERT_TRUE(testing_support::type_now(*injector_, U"ab"));
  EXPECT_EQ(take_calls(), (V{"type a", "type b", "unbind"}));
  script_->failing = {"type b"};
  const auto typed = testing_support::type_now(*injector_, U"abc");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message, "type_text failed at character 2 of 3");
  EXPECT_EQ(cause_of(typed.error()), "simulating input failed: (unable to type)");
  EXPECT_EQ(take_calls(), (V{"type a", "type b", "unbind"}));
  ASSERT_TRUE(injector_->release_all());
  EXPECT_EQ(take_calls(), V{"unbind all"});
  ASSERT_TRUE(injector_->shutdown());
  const auto stopped = testing_support::type_now(*injector_, U"a");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "type_text failed at character 1 of 1");
}

// The physical mode presses key positions (evdev code + 8); the keypad and the modifier flags
// go the default mode's way. A usage with no position fails before any modifier moves.
TEST(DesktopInjectorPhysical, UsagesPressKeyPositionsButTheKeypadAndModifierFlagsKeepKeysyms) {
  auto script = std::make_shared<Script>();
  auto made = make_injector(script, KeyMode::Physical);
  CoreInjector& injector = *made;
  EXPECT_EQ(injector.key_mode(), KeyMode::Physical);
  struct Case {
    std::uint32_t usage;
    KeyMods mods;
    V calls;
  };
  const Case cases[] = {
      {0x1C, kNone, V{"code 29 down", "code 29 up"}},  // KEY_Y
      {0x14, kShift, V{"key Shift_L down", "code 24 down", "key Shift_L up", "code 24 up"}},
      {0xE6, kNone, V{"code 108 down", "code 108 up"}},  // KEY_RIGHTALT
      {0xE5, kCtrl, V{"key Control_L down", "code 62 down", "key Control_L up", "code 62 up"}},
      {0x64, kNone, V{"code 94 down", "code 94 up"}},        // KEY_102ND
      {0x32, kNone, V{"code 51 down", "code 51 up"}},        // KEY_BACKSLASH
      {0x87, kNone, V{"code 97 down", "code 97 up"}},        // KEY_RO: no key in the default mode
      {0x59, kNone, V{"key 0xffb1 down", "key 0xffb1 up"}},  // KP_1
      {0x53, kNone, V{"key 0xff7f down", "key 0xff7f up"}},  // Num_Lock
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("usage {:#x}", c.usage));
    ASSERT_TRUE(injector.key(c.usage, true, c.mods));
    ASSERT_TRUE(injector.key(c.usage, false, kNone));
    EXPECT_EQ(script->take_calls(), c.calls);
  }
  const auto refused = injector.key(0x03, true, kShift);
  ASSERT_FALSE(refused);
  EXPECT_EQ(cause_of(refused.error()),
            "you tried to simulate invalid input: (the HID usage has no key)");
  EXPECT_EQ(script->take_calls(), V{});
}

// Keys pressed by position are on the record like any other: release_all lets go of each on
// the keycode it went down on, and after shutdown a release still gets through.
TEST(DesktopInjectorPhysical, KeysPressedByPositionAreReleasedByReleaseAllAndAfterShutdown) {
  auto script = std::make_shared<Script>();
  auto made = make_injector(script, KeyMode::Physical);
  CoreInjector& injector = *made;
  ASSERT_TRUE(injector.key(0xE6, true, kNone));
  ASSERT_TRUE(injector.key(0x14, true, kShift));
  ASSERT_TRUE(injector.key(0x59, true, kShift));
  ASSERT_TRUE(injector.release_all());
  const V calls = script->take_calls();
  EXPECT_EQ(left_down(calls), V{}) << ::testing::PrintToString(calls);
  for (const std::string up : {"code 108 up", "code 24 up", "key 0xffb1 up", "key Shift_L up"}) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), up), 1) << up;
  }
  ASSERT_TRUE(injector.key(0x1C, true, kNone));
  ASSERT_TRUE(injector.shutdown());
  EXPECT_FALSE(injector.key(0x1D, true, kNone));
  ASSERT_TRUE(injector.release_all());
  EXPECT_EQ(script->take_calls(), (V{"code 29 down", "code 29 up", "unbind all"}));
}

}  // namespace
