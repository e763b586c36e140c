// DesktopInjector over a scripted input layer: exact calls, and the fault paths a real X
// server cannot be made to produce (refused calls, poisoned locks).

#include "desktop_injector/desktop_injector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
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

#include "scripted_input.h"

class DesktopInjectorTestAccess {
 public:
  /// Marks a field's lock the way a holder that failed would: by throwing while holding it.
  static void poison(DesktopInjector& injector, const std::string& field) {
    auto holder_fails = [](auto&) { throw std::runtime_error("holder failed"); };
    try {
      if (field == "clipboard") (void)injector.clipboard_.with(holder_fails);
      if (field == "wheel_accum") (void)injector.wheel_accum_.with(holder_fails);
      if (field == "input_layer") (void)injector.input_layer_.with(holder_fails);
      if (field == "pressed_buttons") (void)injector.pressed_buttons_.with(holder_fails);
      if (field == "pressed_keys") (void)injector.pressed_keys_.with(holder_fails);
      if (field == "pressed_mods") (void)injector.pressed_mods_.with(holder_fails);
    } catch (const std::runtime_error&) {
    }
  }

  /// How many callers are blocked on any of the injector's locks.
  static int waiting(const DesktopInjector& injector) {
    return injector.clipboard_.waiting() + injector.wheel_accum_.waiting() +
           injector.input_layer_.waiting() + injector.pressed_buttons_.waiting() +
           injector.pressed_keys_.waiting() + injector.pressed_mods_.waiting();
  }
};

namespace {

using scripted_input::eventually;
using scripted_input::left_down;
using V = std::vector<std::string>;

struct Script : scripted_input::Script {
  DisplaySize size{1920, 1080};
};

int waiting(const DesktopInjector& injector) {
  return DesktopInjectorTestAccess::waiting(injector);
}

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

 private:
  Result<void> act(const std::string& call, std::string_view what) {
    return script_->act(call, what);
  }
  std::shared_ptr<Script> script_;
};

/// The clipboard without an X server: holds the last text set.
class MemoryClipboard final : public ClipboardLayer {
 public:
  Result<void> set_text(std::string_view utf8) override {
    text_ = utf8;
    return {};
  }
  Result<std::string> get_text() override { return text_; }

 private:
  std::string text_;
};

std::string cause_of(const Error& error) { return error.cause ? error.cause->message : "(none)"; }

constexpr KeyMods kNone{};
constexpr KeyMods kShift{.shift = true};
constexpr KeyMods kCtrl{.ctrl = true};

class DesktopInjectorFake : public ::testing::Test {
 protected:
  V take_calls() { return script_->take_calls(); }

  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  DesktopInjector injector_{std::make_unique<ScriptedLayer>(script_),
                            std::make_unique<MemoryClipboard>()};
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
    ASSERT_TRUE(injector_.mouse_move(c.x, c.y));
    EXPECT_EQ(take_calls(), (V{"size", c.move}));
  }
}

// A call the layer refuses (or a usage with no key) fails with its own message and cause and sends
// nothing after the refusal; the call that follows shows what the failure left recorded.
TEST_F(DesktopInjectorFake, RefusedCallsFailWithTheirOwnMessages) {
  using Call = std::function<Result<void>(DesktopInjector&)>;
  const std::string refused = "simulating input failed: ";
  const Call move = [](DesktopInjector& i) { return i.mouse_move(0.5f, 0.5f); };
  const Call press_left = [](DesktopInjector& i) {
    return i.mouse_button(PointerButton::Left, true, 0.5f, 0.5f);
  };
  const Call release_all = [](DesktopInjector& i) { return i.release_all(); };
  const Call scroll_back = [](DesktopInjector& i) { return i.mouse_wheel(0, 0, 0, 0); };
  auto key_with = [](std::uint32_t usage, KeyMods mods) -> Call {
    return [=](DesktopInjector& i) { return i.key(usage, true, mods); };
  };
  const KeyMods all{true, true, true, true};
  struct Case {
    const char* name;
    std::set<std::string> failing;
    Call call;
    std::string message;
    std::string cause;
    V sent;
    Call then;  // runs with nothing refused: shows what the failure left recorded
    V then_sent;
  };
  const Case cases[] = {
      // A failed size query sends nothing, and a button it stopped is not held.
      {"size for a move",
       {"size"},
       move,
       "main_display failed",
       refused + "(unable to get the main display)",
       V{"size"},
       release_all,
       V{}},
      {"size for a button",
       {"size"},
       press_left,
       "main_display failed",
       refused + "(unable to get the main display)",
       V{"size"},
       release_all,
       V{}},
      {"move",
       {"move 960 540"},
       move,
       "move_mouse failed",
       refused + "(unable to move the mouse)",
       V{"size", "move 960 540"},
       release_all,
       V{}},
      // The move before a button does not count; the button does, and is then not recorded.
      {"button",
       {"move 960 540", "button 1 down"},
       press_left,
       "button() failed",
       refused + "(unable to enter mouse button)",
       V{"size", "move 960 540", "button 1 down"},
       release_all,
       V{}},
      // A failed notch stops the event, and the notches it took are gone.
      {"notch down",
       {"click 5"},
       [](DesktopInjector& i) { return i.mouse_wheel(3, 2, 0, 0); },
       "scroll Y failed",
       refused + "(unable to enter mouse button)",
       V{"click 5"},
       scroll_back,
       V{}},
      {"notch left",
       {"click 6"},
       [](DesktopInjector& i) { return i.mouse_wheel(-1, 0, 0, 0); },
       "scroll X failed",
       refused + "(unable to enter mouse button)",
       V{"click 6"},
       scroll_back,
       V{}},
      // The modifier is held, the key is not.
      {"key after its modifiers",
       {"key a down"},
       key_with(0x04, kShift),
       "key() failed for HID 0x0004",
       refused + "(unable to enter key)",
       V{"key Shift_L down", "key a down"},
       release_all,
       V{"key Shift_L up"}},
      // Shift_L is recorded as it went out; Control_L may have reached the host all the same,
      // so a key that does not want it releases it.
      {"modifier",
       {"key Control_L down"},
       key_with(0x04, KeyMods{.shift = true, .ctrl = true, .alt = true}),
       "modifier key() failed",
       refused + "(unable to enter key)",
       V{"key Shift_L down", "key Control_L down"},
       key_with(0x04, kShift),
       V{"key Control_L up", "key a down"}},
      // A usage without a key fails before anything is sent, modifiers included.
      {"usage 0x66",
       {},
       key_with(0x66, all),
       "key() failed for HID 0x0066",
       "you tried to simulate invalid input: (the HID usage has no key)",
       V{},
       release_all,
       V{}},
      {"usage 0xe8",
       {},
       key_with(0xE8, all),
       "key() failed for HID 0x00e8",
       "you tried to simulate invalid input: (the HID usage has no key)",
       V{},
       release_all,
       V{}},
      {"usage 0x70004",
       {},
       key_with(0x70004, all),
       "key() failed for HID 0x70004",
       "you tried to simulate invalid input: (the HID usage has no key)",
       V{},
       release_all,
       V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    DesktopInjector injector(std::make_unique<ScriptedLayer>(script),
                             std::make_unique<MemoryClipboard>());
    script->failing = c.failing;
    const auto result = c.call(injector);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(cause_of(result.error()), c.cause);
    EXPECT_EQ(script->take_calls(), c.sent);
    script->failing.clear();
    ASSERT_TRUE(c.then(injector));
    EXPECT_EQ(script->take_calls(), c.then_sent);
  }
}

TEST_F(DesktopInjectorFake, WheelSendsWholeNotchesVerticalFirst) {
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  EXPECT_EQ(take_calls(), V{"click 5"});
  ASSERT_TRUE(injector_.mouse_wheel(0, -0.2f, 0, 0));  // about 0.2 was kept
  ASSERT_TRUE(injector_.mouse_wheel(0, -2.5f, 0, 0));
  EXPECT_EQ(take_calls(), (V{"click 4", "click 4"}));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.5f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(-1.7f, 0, 0, 0));
  EXPECT_EQ(take_calls(), V{"click 6"});
  ASSERT_TRUE(injector_.mouse_wheel(0.7f, 0, 0, 0));  // -0.7 kept: back to about zero
  ASSERT_TRUE(injector_.mouse_wheel(2, -1, 0, 0));
  EXPECT_EQ(take_calls(), (V{"click 4", "click 7", "click 7"}));
}

TEST_F(DesktopInjectorFake, WheelBoundsNotchesAndDropsNonFiniteAmounts) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(injector_.mouse_wheel(-1e38f, 1e38f, 0, 0));
  const V calls = take_calls();
  ASSERT_EQ(calls.size(), 2u * DesktopInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "click 5"),
            DesktopInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(calls.back(), "click 6");
  // Nothing of the excess is kept for later events.
  ASSERT_TRUE(injector_.mouse_wheel(0, 0, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  // Non-finite amounts are dropped; the fractions already kept survive them.
  ASSERT_TRUE(injector_.mouse_wheel(0.5f, 0.5f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(inf, -inf, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(nan, nan, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0.5f, 0.5f, 0, 0));
  EXPECT_EQ(take_calls(), (V{"click 5", "click 7"}));
  // An ordinary amount just below the bound is sent whole.
  ASSERT_TRUE(injector_.mouse_wheel(0, 99.5f, 0, 0));
  EXPECT_EQ(take_calls().size(), 99u);
}

TEST_F(DesktopInjectorFake, ModifiersFollowTheFlagsOfEveryKeyEvent) {
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  EXPECT_EQ(take_calls(), (V{"key Shift_L down", "key a down"}));
  ASSERT_TRUE(injector_.key(0x04, false, kNone));
  EXPECT_EQ(take_calls(), (V{"key Shift_L up", "key a up"}));
  // All four, in their fixed order, and back.
  ASSERT_TRUE(injector_.key(0x2C, true, KeyMods{true, true, true, true}));
  EXPECT_EQ(take_calls(), (V{"key Shift_L down", "key Control_L down", "key Alt_L down",
                             "key Super_L down", "key 0x20 down"}));
  ASSERT_TRUE(injector_.key(0x2C, false, kNone));
  EXPECT_EQ(take_calls(), (V{"key Shift_L up", "key Control_L up", "key Alt_L up", "key Super_L up",
                             "key 0x20 up"}));
  // A modifier usage is a key of its own beside the modifier flag.
  ASSERT_TRUE(injector_.key(0xE1, true, kShift));
  EXPECT_EQ(take_calls(), (V{"key Shift_L down", "key Shift_L down"}));
  // Two presses are two key-downs.
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  EXPECT_EQ(take_calls(), (V{"key a down", "key a down"}));
}

// The physical mode presses key positions (evdev code + 8); the keypad and the modifier flags
// go the default mode's way. A usage with no position fails before any modifier moves.
TEST(DesktopInjectorPhysical, UsagesPressKeyPositionsButTheKeypadAndModifierFlagsKeepKeysyms) {
  auto script = std::make_shared<Script>();
  DesktopInjector injector{std::make_unique<ScriptedLayer>(script),
                           std::make_unique<MemoryClipboard>(), KeyMode::Physical};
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
  DesktopInjector injector{std::make_unique<ScriptedLayer>(script),
                           std::make_unique<MemoryClipboard>(), KeyMode::Physical};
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
  EXPECT_EQ(script->take_calls(), (V{"code 29 down", "code 29 up"}));
}

// Two pages typing at once: the modifiers a key asks for and the key itself are one critical
// section, so another page's modifiers cannot come between them. The other key is started inside
// this key's modifier event and this key goes on only once the other is queued on a lock, or has
// got through to the layer, which a broken lock shows in the order of the calls.
TEST_F(DesktopInjectorFake, AnotherKeyEventCannotComeBetweenAKeyAndItsModifiers) {
  const auto first_thread = std::this_thread::get_id();
  std::atomic<bool> other_reached_layer{false};
  std::thread other;
  script_->during = [&](const std::string& call) {
    if (std::this_thread::get_id() != first_thread) {
      other_reached_layer = true;
      return;
    }
    if (call != "key Shift_L down" || other.joinable()) return;
    other = std::thread([&] { EXPECT_TRUE(injector_.key(0x05, true, kNone)); });
    EXPECT_TRUE(eventually([&] { return waiting(injector_) == 1 || other_reached_layer; }));
  };
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  other.join();
  EXPECT_EQ(take_calls(), (V{"key Shift_L down", "key a down", "key Shift_L up", "key b down"}));
}

TEST_F(DesktopInjectorFake, PointerCallsAtOnceAreMadeOnlyWhenTheInputLayerIsFree) {
  auto moved = injector_.try_mouse_move(0.5f, 0.5f);
  ASSERT_TRUE(moved && *moved);
  auto pressed = injector_.try_mouse_button(PointerButton::Left, true, 0.5f, 0.5f);
  ASSERT_TRUE(pressed && *pressed);
  auto scrolled = injector_.try_mouse_wheel(0, 2.0f, 0, 0);
  ASSERT_TRUE(scrolled && *scrolled);
  EXPECT_EQ(take_calls(), (V{"size", "move 960 540", "size", "move 960 540", "button 1 down",
                             "click 5", "click 5"}));
  // Many notches wait for the server many times: not made at once, and nothing taken from the
  // accumulator (else the 0.5 kept would make the next half notch a whole one).
  EXPECT_FALSE(injector_.try_mouse_wheel(0, 5.5f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  EXPECT_EQ(take_calls(), V{});

  // Another caller in the middle of a call: nothing is done and nothing recorded.
  std::optional<Result<void>> busy[3];
  script_->during = [&](const std::string& call) {
    if (call != "key a down") return;
    std::thread([&] {
      busy[0] = injector_.try_mouse_move(0.1f, 0.1f);
      busy[1] = injector_.try_mouse_button(PointerButton::Right, true, 0.1f, 0.1f);
      busy[2] = injector_.try_mouse_wheel(0, 1.0f, 0, 0);
    }).join();
  };
  ASSERT_TRUE(injector_.key(0x04, true, kNone));
  for (const auto& result : busy) EXPECT_FALSE(result.has_value());
  EXPECT_EQ(take_calls(), V{"key a down"});
  script_->during = nullptr;
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), (V{"button 1 up", "key a up"}));

  // A marked lock is left to the plain call, which names it.
  DesktopInjectorTestAccess::poison(injector_, "input_layer");
  EXPECT_FALSE(injector_.try_mouse_move(0.5f, 0.5f).has_value());
  EXPECT_EQ(injector_.mouse_move(0.5f, 0.5f).error().message, "input_layer mutex poisoned");
}

TEST_F(DesktopInjectorFake, ReleaseAllTriesEveryReleaseAndReportsTheFirstFailure) {
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Right, true, 0.5f, 0.5f));
  ASSERT_TRUE(injector_.key(0x04, true, kCtrl));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.6f, 0, 0));
  take_calls();
  script_->failing = {"button 3 up", "key a up", "key Control_L up"};
  const auto released = injector_.release_all();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "button() failed");
  EXPECT_EQ(cause_of(released.error()), "simulating input failed: (unable to enter mouse button)");
  EXPECT_EQ(take_calls(), (V{"button 3 up", "key a up", "key Control_L up"}));
  // Sets are emptied before sending, so the failed releases are not retried; a modifier is
  // recorded as down until its release goes out, so Control_L is tried again.
  script_->failing.clear();
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), V{"key Control_L up"});
  // The wheel fraction was forgotten.
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.6f, 0, 0));
  EXPECT_EQ(take_calls(), V{});

  // The first failure is the one reported, whichever kind it is.
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  take_calls();
  script_->failing = {"key a up"};
  const auto key_failed = injector_.release_all();
  ASSERT_FALSE(key_failed);
  EXPECT_EQ(key_failed.error().message, "key() failed for HID 0x0004");
  EXPECT_EQ(take_calls(), (V{"key a up", "key Shift_L up"}));
}

// A modifier change that fails half way leaves the modifiers it already sent down on the host:
// each is recorded as its event goes out, so release_all lets go of it. A modifier whose own
// press failed may be down too, and is released as well.
TEST_F(DesktopInjectorFake, ReleaseAllLetsGoOfModifiersAPartlyAppliedChangeLeftDown) {
  struct Case {
    const char* name;
    std::set<std::string> failing;
    KeyMods mods;
    V release_all_sends;
  };
  const Case cases[] = {
      {"the second modifier fails",
       {"key Control_L down"},
       KeyMods{.shift = true, .ctrl = true},
       V{"key Shift_L up", "key Control_L up"}},
      {"the last modifier fails",
       {"key Super_L down"},
       KeyMods{true, true, true, true},
       V{"key Shift_L up", "key Control_L up", "key Alt_L up", "key Super_L up"}},
      {"the key fails after its modifiers",
       {"key a down"},
       KeyMods{.alt = true},
       V{"key Alt_L up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<Script>();
    DesktopInjector injector(std::make_unique<ScriptedLayer>(script),
                             std::make_unique<MemoryClipboard>());
    script->failing = c.failing;
    ASSERT_FALSE(injector.key(0x04, true, c.mods));
    script->take_calls();
    script->failing.clear();
    ASSERT_TRUE(injector.release_all());
    EXPECT_EQ(script->take_calls(), c.release_all_sends);
    ASSERT_TRUE(injector.release_all());
    EXPECT_EQ(script->take_calls(), V{});
  }
}

// After shutdown (Ctrl-C) a page that lets go of a button must still reach the display, although
// the layer refuses to tell the display size.
TEST_F(DesktopInjectorFake, AButtonReleaseGoesOutAfterShutdownWithoutTheDisplaySize) {
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
  ASSERT_TRUE(injector_.shutdown());
  take_calls();
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Left, false, 0.5f, 0.5f));
  EXPECT_EQ(take_calls(), V{"button 1 up"});
  ASSERT_TRUE(injector_.release_all());  // released and struck off the record
  EXPECT_EQ(take_calls(), V{});
  // The same with the size query refused by the layer itself; a press still needs it.
  auto script = std::make_shared<Script>();
  DesktopInjector injector(std::make_unique<ScriptedLayer>(script),
                           std::make_unique<MemoryClipboard>());
  ASSERT_TRUE(injector.mouse_button(PointerButton::Right, true, 0.5f, 0.5f));
  script->failing = {"size"};
  script->take_calls();
  ASSERT_TRUE(injector.mouse_button(PointerButton::Right, false, 0.5f, 0.5f));
  EXPECT_EQ(script->take_calls(), (V{"size", "button 3 up"}));
  EXPECT_FALSE(injector.mouse_button(PointerButton::Right, true, 0.5f, 0.5f));
  EXPECT_EQ(script->take_calls(), V{"size"});
}

// A press queued behind another page's key while release_all (Ctrl-C, a page leaving) queues
// too: whichever gets the locks first, the press is either released by that release_all or
// stays on the record for the next one. Recorded before it is sent, its release could go out
// first and leave it down with no record. Several rounds: the order the two are woken in is up
// to the scheduler.
TEST_F(DesktopInjectorFake, APressRacingReleaseAllIsReleasedOrStaysOnTheRecord) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (const bool key_press : {true, false}) {
      auto script = std::make_shared<Script>();
      DesktopInjector injector(std::make_unique<ScriptedLayer>(script),
                               std::make_unique<MemoryClipboard>());
      std::thread pressing;
      std::thread releasing;
      bool queued = false;  // both were seen waiting on a lock
      script->during = [&](const std::string& call) {
        if (call != "key Shift_L down" || pressing.joinable()) return;
        pressing = std::thread([&] {
          if (key_press) {
            (void)injector.key(0x04, true, kNone);
          } else {
            (void)injector.mouse_button(PointerButton::Left, true, 0.5f, 0.5f);
          }
        });
        queued = eventually([&] { return waiting(injector) == 1; });
        if (!queued) return;
        releasing = std::thread([&] { (void)injector.release_all(); });
        queued = eventually([&] { return waiting(injector) == 2; });
      };
      ASSERT_TRUE(injector.key(0x05, true, kShift));
      pressing.join();
      if (releasing.joinable()) releasing.join();
      ASSERT_TRUE(queued) << "the press or release_all did not wait for the key in progress";
      script->during = nullptr;
      ASSERT_TRUE(injector.release_all());
      const V calls = script->take_calls();
      ASSERT_EQ(left_down(calls), V{}) << ::testing::PrintToString(calls);
    }
  }
}

// Ctrl-C: shutdown waits out the call in progress, and whichever press wins the layer's lock
// before it is released by the release_all that follows; later presses fail without reaching
// the display, while releases still go out.
TEST_F(DesktopInjectorFake, AfterShutdownOnlyReleasesReachTheLayer) {
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
  std::thread queued_press;
  std::thread stopping;
  script_->during = [&](const std::string& call) {
    if (call != "key b down") return;
    // Inside this press, with the locks held: a second press queues behind it, then shutdown
    // queues too; each is known to be queued before the next starts.
    queued_press = std::thread([&] { (void)injector_.key(0x06, true, kShift); });
    EXPECT_TRUE(eventually([&] { return waiting(injector_) == 1; }));
    stopping = std::thread([&] { EXPECT_TRUE(injector_.shutdown()); });
    EXPECT_TRUE(eventually([&] { return waiting(injector_) == 2; }));
  };
  ASSERT_TRUE(injector_.key(0x05, true, kShift));
  stopping.join();
  queued_press.join();
  script_->during = nullptr;
  ASSERT_TRUE(injector_.release_all());
  EXPECT_FALSE(injector_.key(0x07, true, kNone));
  EXPECT_FALSE(injector_.mouse_button(PointerButton::Right, true, 0.5f, 0.5f));
  EXPECT_FALSE(injector_.mouse_move(0.1f, 0.1f));
  EXPECT_FALSE(injector_.mouse_wheel(0, 3, 0, 0));
  EXPECT_TRUE(injector_.key(0x07, false, kNone));  // a release still goes out
  EXPECT_TRUE(injector_.shutdown());               // a second time changes nothing
  const V calls = take_calls();
  EXPECT_EQ(left_down(calls), V{}) << ::testing::PrintToString(calls);
  for (const std::string never : {"key d down", "button 3 down", "click 5"}) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), never), 0) << never;
  }
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "key d up"), 1);
}

TEST_F(DesktopInjectorFake, ReleaseAllWithNothingHeldSendsNothing) {
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), V{});
}

struct PoisonCase {
  const char* field;
  bool release_all_fails;
};

TEST_F(DesktopInjectorFake, PoisonedLocksFailTheOperationsThatTakeThem) {
  const PoisonCase cases[] = {
      {"wheel_accum", true},  {"input_layer", true},  {"pressed_buttons", true},
      {"pressed_keys", true}, {"pressed_mods", true}, {"clipboard", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto script = std::make_shared<Script>();
    DesktopInjector injector(std::make_unique<ScriptedLayer>(script),
                             std::make_unique<MemoryClipboard>());
    ASSERT_TRUE(injector.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
    ASSERT_TRUE(injector.key(0x04, true, kShift));
    DesktopInjectorTestAccess::poison(injector, c.field);
    const std::string poisoned = std::string(c.field) + " mutex poisoned";
    const std::string field = c.field;

    const auto moved = injector.mouse_move(0.5f, 0.5f);
    const auto pressed = injector.mouse_button(PointerButton::Middle, true, 0.5f, 0.5f);
    const auto scrolled = injector.mouse_wheel(0, 1, 0, 0);
    const auto keyed = injector.key(0x05, true, kShift);
    const auto set = injector.clip_set_text("x");
    const auto got = injector.clip_get_text();
    auto expect = [&](const auto& result, bool fails) {
      if (fails) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, poisoned);
      } else {
        EXPECT_TRUE(result) << result.error().message;
      }
    };
    expect(moved, field == "input_layer");
    expect(pressed, field == "input_layer" || field == "pressed_buttons");
    expect(scrolled, field == "input_layer" || field == "wheel_accum");
    expect(keyed, field == "input_layer" || field == "pressed_keys" || field == "pressed_mods");
    expect(set, field == "clipboard");
    expect(got, field == "clipboard");

    script->take_calls();
    const auto released = injector.release_all();
    expect(released, c.release_all_fails);
    // Every release the poisoned lock does not stand in the way of still goes out.
    V calls = script->take_calls();
    std::sort(calls.begin(), calls.end());
    if (field == "pressed_keys") {
      EXPECT_EQ(calls, (V{"button 1 up", "button 2 up", "key Shift_L up"}));
    } else if (field == "pressed_buttons") {
      EXPECT_EQ(calls, (V{"key Shift_L up", "key a up", "key b up"}));
    } else if (field == "pressed_mods") {
      // The modifier record is lost: every modifier key may be down.
      EXPECT_EQ(calls, (V{"button 1 up", "button 2 up", "key Alt_L up", "key Control_L up",
                          "key Shift_L up", "key Super_L up", "key a up"}));
    } else if (field == "input_layer") {
      EXPECT_EQ(calls, V{});
    }
  }
}

TEST_F(DesktopInjectorFake, ALayerThatThrowsPoisonsTheLocksItWasCalledUnder) {
  script_->throwing = "key Shift_L down";
  EXPECT_THROW((void)injector_.key(0x04, true, kShift), std::bad_alloc);
  // The modifier step held pressed_mods and input_layer when it threw.
  const auto keyed = injector_.key(0x04, true, kNone);
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().message, "pressed_mods mutex poisoned");
  const auto moved = injector_.mouse_move(0.5f, 0.5f);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "input_layer mutex poisoned");
  // Nothing can be released any more, and release_all says so.
  const auto released = injector_.release_all();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "pressed_mods mutex poisoned");
}

}  // namespace
