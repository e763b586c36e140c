// CoreInjector over a scripted device: what it records as held, what release_all lets go of,
// refused calls, poisoned locks, shutdown, calls that may not wait, the key delay and typed text,
// none of which a real desktop can be made to show. What each backend's device sends is tested
// beside the backend.

#include "injector/core_injector.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core_injector_access.h"
#include "scripted_input.h"

namespace {

using scripted_input::eventually;
using scripted_input::left_down;
using scripted_input::MemoryClipboard;
using scripted_input::outcome;
using V = std::vector<std::string>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

struct Script : scripted_input::Script {
  LayoutBox box{0, 0, 2000, 1000};
  std::deque<milliseconds> busy;       // waits type_character asks for before typing
  std::deque<milliseconds> end_left;   // what end_text(false) says is left, then zero
  bool record_endings = false;         // record end_text and settle as calls too
  milliseconds key_delay{0};           // the device's key delay
  std::set<std::string> waiting_keys;  // key calls ("key a down") the device says may wait
};

std::string usage_name(std::uint32_t usage) {
  if (usage >= 0x04 && usage <= 0x1D) return std::string(1, char('a' + usage - 0x04));
  return fmt::format("{:#x}", usage);
}

std::string character_name(char32_t c) {
  if (c < 0x80) return std::string(1, char(c));
  return fmt::format("U+{:04X}", std::uint32_t{c});
}

/// Names its calls "box", "move 1000 500", "button Left down", "notch v +", "key Shift down"
/// (modifiers), "key a down" (usages), "type a". "before key" and "check text" are never
/// recorded but can be refused.
class ScriptedDevice final : public InputDevice {
 public:
  explicit ScriptedDevice(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  [[nodiscard]] KeyMode key_mode() const noexcept override { return KeyMode::Us; }
  // Usages from 0x04 to the modifiers, but 0x66, have a key.
  [[nodiscard]] bool has_key(std::uint32_t usage) const noexcept override {
    return usage >= 0x04 && usage <= 0xE7 && usage != 0x66;
  }
  [[nodiscard]] std::string text_failure(std::size_t index, std::size_t count) const override {
    return fmt::format("text failed at {} of {}", index, count);
  }
  [[nodiscard]] milliseconds key_delay() const noexcept override { return script_->key_delay; }
  bool key_waits(std::uint32_t usage, bool down) override {
    return script_->waiting_keys.contains(
        fmt::format("key {} {}", usage_name(usage), down ? "down" : "up"));
  }
  Result<LayoutBox> layout_box() override {
    if (auto r = act("box", "no output"); !r) return fail(r.error());
    return script_->box;
  }
  Result<void> move_to(unsigned x, unsigned y, const LayoutBox&) override {
    return act(fmt::format("move {} {}", x, y), "move");
  }
  Result<void> button(PointerButton button, bool down) override {
    return act(fmt::format("button {} {}", to_string(button), down ? "down" : "up"), "button");
  }
  Result<void> notch(ScrollAxis axis, bool positive) override {
    return act(
        fmt::format("notch {} {}", axis == ScrollAxis::Vertical ? "v" : "h", positive ? "+" : "-"),
        "notch");
  }
  Result<void> modifier(std::size_t index, bool down) override {
    static const char* const names[] = {"Shift", "Ctrl", "Alt", "Meta"};
    return act(fmt::format("key {} {}", names[index], down ? "down" : "up"), "key");
  }
  Result<void> key(std::uint32_t usage, bool down) override {
    return act(fmt::format("key {} {}", usage_name(usage), down ? "down" : "up"), "key");
  }
  Result<void> before_key() override { return refusable("before key"); }
  Result<void> check_text(std::u32string_view) override { return refusable("check text"); }
  Result<std::optional<milliseconds>> type_character(std::u32string_view rest) override {
    if (!script_->busy.empty()) {
      const milliseconds wait = script_->busy.front();
      script_->busy.pop_front();
      if (auto r = act("busy " + character_name(rest.front()), "busy"); !r) return fail(r.error());
      return wait;
    }
    if (auto r = act("type " + character_name(rest.front()), "type"); !r) return fail(r.error());
    return std::nullopt;
  }
  Result<milliseconds> end_text(bool now) override {
    if (script_->record_endings) {
      if (auto r = act(now ? "end all" : "end", "end"); !r) return fail(r.error());
    }
    if (now || script_->end_left.empty()) return milliseconds{0};
    const milliseconds left = script_->end_left.front();
    script_->end_left.pop_front();
    return left;
  }
  void settle() override {
    if (script_->record_endings) (void)act("settle", "settle");
  }

 private:
  Result<void> act(const std::string& call, std::string_view what) {
    return script_->act(call, what);
  }
  Result<void> refusable(const std::string& call) {
    if (script_->failing.contains(call)) return fail("simulating input failed: (refused)");
    return {};
  }
  std::shared_ptr<Script> script_;
};

std::string cause_of(const Error& error) { return error.cause ? error.cause->message : "(none)"; }

constexpr KeyMods kNone{};
constexpr KeyMods kShift{.shift = true};
constexpr KeyMods kCtrl{.ctrl = true};
constexpr const char* kStopped =
    "simulating input failed: (input has stopped: the stub is shutting down)";

struct Core {
  Core()
      : injector(std::make_unique<ScriptedDevice>(script), std::make_unique<MemoryClipboard>()) {}
  V take_calls() { return script->take_calls(); }
  int waiting() const { return CoreInjectorTestAccess::waiting(injector); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  CoreInjector injector;
};

class CoreInjectorFake : public ::testing::Test {
 protected:
  V take_calls() { return core_.take_calls(); }
  Core core_;
  std::shared_ptr<Script>& script_ = core_.script;
  CoreInjector& injector_ = core_.injector;
};

// Clamped, scaled in 32-bit floats, truncated; the width itself is the right edge.
TEST_F(CoreInjectorFake, PointerFractionsBecomePointsOfTheBoxAskedEachTime) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    LayoutBox box;
    float x, y;
    std::string move;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1080}, 0.5f, 0.5f, "move 960 540"},
      {{0, 0, 1920, 1080}, 1.0f, 1.0f, "move 1920 1080"},
      {{0, 0, 1920, 1080}, -0.3f, 7.0f, "move 0 1080"},
      {{-500, 20, 1920, 1080}, nan, 0.25f, "move 0 270"},  // the device places the box
      {{0, 0, 1001, 701}, 0.999f, 0.001f, "move 999 0"},
      {{0, 0, 4294967295u, 3000000000u}, 1.0f, 0.5f, "move 4294967295 1500000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.move);
    script_->box = c.box;
    ASSERT_TRUE(injector_.mouse_move(c.x, c.y, Waiting::Allowed));
    EXPECT_EQ(take_calls(), (V{"box", c.move}));
  }
}

// A call the device refuses (or a usage with no key) fails with its own message and cause and
// sends nothing after the refusal; the call that follows shows what the failure left recorded.
TEST(CoreInjector, RefusedCallsFailWithTheirOwnMessagesAndLeaveOnlyWhatWentOutHeld) {
  using Call = std::function<Result<void>(CoreInjector&)>;
  const Call move = [](CoreInjector& i) {
    return outcome(i.mouse_move(0.5f, 0.5f, Waiting::Allowed));
  };
  const Call press_left = [](CoreInjector& i) {
    return outcome(i.mouse_button(PointerButton::Left, true, 0.5f, 0.5f, Waiting::Allowed));
  };
  const Call release_all = [](CoreInjector& i) { return i.release_all(); };
  const Call scroll_back = [](CoreInjector& i) {
    return outcome(i.mouse_wheel(0, 0, 0, 0, Waiting::Allowed));
  };
  auto key_with = [](std::uint32_t usage, KeyMods mods) -> Call {
    return [=](CoreInjector& i) { return outcome(i.key(usage, true, mods, Waiting::Allowed)); };
  };
  const KeyMods all{true, true, true, true};
  const std::string no_key = "you tried to simulate invalid input: (the HID usage has no key)";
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
      // A failed box query sends nothing, and a button it stopped is not held.
      {"box for a move",
       {"box"},
       move,
       "main_display failed",
       "simulating input failed: (no output)",
       V{"box"},
       release_all,
       V{}},
      {"box for a press",
       {"box"},
       press_left,
       "main_display failed",
       "simulating input failed: (no output)",
       V{"box"},
       release_all,
       V{}},
      {"move",
       {"move 1000 500"},
       move,
       "move_mouse failed",
       "simulating input failed: (move)",
       V{"box", "move 1000 500"},
       release_all,
       V{}},
      // The move before a button does not count; the button does, and is then not recorded.
      {"button",
       {"move 1000 500", "button Left down"},
       press_left,
       "button() failed",
       "simulating input failed: (button)",
       V{"box", "move 1000 500", "button Left down"},
       release_all,
       V{}},
      // A failed notch stops the event, and the notches it took are gone.
      {"notch down",
       {"notch v +"},
       [](CoreInjector& i) { return outcome(i.mouse_wheel(3, 2, 0, 0, Waiting::Allowed)); },
       "scroll Y failed",
       "simulating input failed: (notch)",
       V{"notch v +"},
       scroll_back,
       V{}},
      {"notch left",
       {"notch h -"},
       [](CoreInjector& i) { return outcome(i.mouse_wheel(-1, 0, 0, 0, Waiting::Allowed)); },
       "scroll X failed",
       "simulating input failed: (notch)",
       V{"notch h -"},
       scroll_back,
       V{}},
      // The modifier is held, the key is not.
      {"key after its modifiers",
       {"key a down"},
       key_with(0x04, kShift),
       "key() failed for HID 0x0004",
       "simulating input failed: (key)",
       V{"key Shift down", "key a down"},
       release_all,
       V{"key Shift up"}},
      // Shift is recorded as it went out; Ctrl may have reached the host all the same, so a key
      // that does not want it releases it.
      {"modifier",
       {"key Ctrl down"},
       key_with(0x04, KeyMods{.shift = true, .ctrl = true, .alt = true}),
       "modifier key() failed",
       "simulating input failed: (key)",
       V{"key Shift down", "key Ctrl down"},
       key_with(0x04, kShift),
       V{"key Ctrl up", "key a down"}},
      // The device's preparation for a key fails before any modifier moves.
      {"before the key",
       {"before key"},
       key_with(0x04, all),
       "key() failed for HID 0x0004",
       "simulating input failed: (refused)",
       V{},
       release_all,
       V{}},
      // A usage without a key fails before anything is sent, modifiers included.
      {"usage 0x66",
       {},
       key_with(0x66, all),
       "key() failed for HID 0x0066",
       no_key,
       V{},
       release_all,
       V{}},
      {"usage 0xe8",
       {},
       key_with(0xE8, all),
       "key() failed for HID 0x00e8",
       no_key,
       V{},
       release_all,
       V{}},
      {"usage 0x70004",
       {},
       key_with(0x70004, all),
       "key() failed for HID 0x70004",
       no_key,
       V{},
       release_all,
       V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    core.script->failing = c.failing;
    const auto result = c.call(core.injector);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_EQ(cause_of(result.error()), c.cause);
    EXPECT_EQ(core.take_calls(), c.sent);
    core.script->failing.clear();
    ASSERT_TRUE(c.then(core.injector));
    EXPECT_EQ(core.take_calls(), c.then_sent);
  }
}

TEST_F(CoreInjectorFake, WheelSendsWholeNotchesVerticalFirst) {
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0, Waiting::Allowed));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), V{"notch v +"});
  ASSERT_TRUE(injector_.mouse_wheel(0, -0.2f, 0, 0, Waiting::Allowed));  // about 0.2 was kept
  ASSERT_TRUE(injector_.mouse_wheel(0, -2.5f, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"notch v -", "notch v -"}));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.5f, 0, 0, Waiting::Allowed));
  ASSERT_TRUE(injector_.mouse_wheel(-1.7f, 0, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), V{"notch h -"});
  ASSERT_TRUE(
      injector_.mouse_wheel(0.7f, 0, 0, 0, Waiting::Allowed));  // -0.7 kept: back to about zero
  ASSERT_TRUE(injector_.mouse_wheel(2, -1, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"notch v -", "notch h +", "notch h +"}));
}

TEST_F(CoreInjectorFake, WheelBoundsNotchesAndDropsNonFiniteAmounts) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(injector_.mouse_wheel(-1e38f, 1e38f, 0, 0, Waiting::Allowed));
  const V calls = take_calls();
  ASSERT_EQ(calls.size(), 2u * CoreInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "notch v +"), CoreInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(calls.back(), "notch h -");
  // Nothing of the excess is kept for later events.
  ASSERT_TRUE(injector_.mouse_wheel(0, 0, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), V{});
  // Non-finite amounts are dropped; the fractions already kept survive them.
  ASSERT_TRUE(injector_.mouse_wheel(0.5f, 0.5f, 0, 0, Waiting::Allowed));
  ASSERT_TRUE(injector_.mouse_wheel(inf, -inf, 0, 0, Waiting::Allowed));
  ASSERT_TRUE(injector_.mouse_wheel(nan, nan, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0.5f, 0.5f, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"notch v +", "notch h +"}));
  // An ordinary amount just below the bound is sent whole.
  ASSERT_TRUE(injector_.mouse_wheel(0, 99.5f, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls().size(), 99u);
}

TEST_F(CoreInjectorFake, ModifiersFollowTheFlagsOfEveryKeyEvent) {
  ASSERT_TRUE(injector_.key(0x04, true, kShift, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key a down"}));
  ASSERT_TRUE(injector_.key(0x04, false, kNone, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"key Shift up", "key a up"}));
  // All four, in their fixed order, and back.
  ASSERT_TRUE(injector_.key(0x2C, true, KeyMods{true, true, true, true}, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key Ctrl down", "key Alt down", "key Meta down",
                             "key 0x2c down"}));
  ASSERT_TRUE(injector_.key(0x2C, false, kNone, Waiting::Allowed));
  EXPECT_EQ(take_calls(),
            (V{"key Shift up", "key Ctrl up", "key Alt up", "key Meta up", "key 0x2c up"}));
  // A modifier usage is a key of its own beside the modifier flag.
  ASSERT_TRUE(injector_.key(0xE1, true, kShift, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key 0xe1 down"}));
  // Two presses are two key-downs.
  ASSERT_TRUE(injector_.key(0x04, true, kShift, Waiting::Allowed));
  ASSERT_TRUE(injector_.key(0x04, true, kShift, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"key a down", "key a down"}));
}

// Two pages typing at once: the modifiers a key asks for and the key itself are one critical
// section, so another page's modifiers cannot come between them. The other key is started inside
// this key's modifier event and this key goes on only once the other is queued on a lock, or has
// got through to the device, which a broken lock shows in the order of the calls.
TEST_F(CoreInjectorFake, AnotherKeyEventCannotComeBetweenAKeyAndItsModifiers) {
  const auto first_thread = std::this_thread::get_id();
  std::atomic<bool> other_reached_device{false};
  std::thread other;
  script_->during = [&](const std::string& call) {
    if (std::this_thread::get_id() != first_thread) {
      other_reached_device = true;
      return;
    }
    if (call != "key Shift down" || other.joinable()) return;
    other = std::thread([&] { EXPECT_TRUE(injector_.key(0x05, true, kNone, Waiting::Allowed)); });
    EXPECT_TRUE(eventually([&] { return core_.waiting() == 1 || other_reached_device; }));
  };
  ASSERT_TRUE(injector_.key(0x04, true, kShift, Waiting::Allowed));
  other.join();
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key a down", "key Shift up", "key b down"}));
}

// A call that may not wait is made only when it need not: the input layer free, a wheel of few
// notches, a key whose one event the device sends at once with no modifier to change. One not
// made sends and records nothing, and the same call allowed to wait then does what it would
// have done.
TEST_F(CoreInjectorFake, CallsThatMayNotWaitAreMadeOnlyWhenNothingWouldWait) {
  auto made = [](const Result<Injected>& r) { return r && r->made; };
  auto not_made = [](const Result<Injected>& r) { return r && !r->made; };
  EXPECT_TRUE(made(injector_.mouse_move(0.5f, 0.5f, Waiting::No)));
  EXPECT_TRUE(made(injector_.mouse_button(PointerButton::Left, true, 0.5f, 0.5f, Waiting::No)));
  EXPECT_TRUE(made(injector_.mouse_wheel(0, 2.0f, 0, 0, Waiting::No)));
  EXPECT_TRUE(made(injector_.key(0x04, true, kNone, Waiting::No)));
  EXPECT_EQ(take_calls(), (V{"box", "move 1000 500", "box", "move 1000 500", "button Left down",
                             "notch v +", "notch v +", "key a down"}));

  // Many notches wait for the desktop many times, a modifier change is a second key event, and
  // the device may say a key waits: none of them is made, and the wheel leaves the accumulator
  // as it was (else the 0.5 kept would make the next half notch a whole one).
  script_->waiting_keys = {"key a up"};
  EXPECT_TRUE(not_made(injector_.mouse_wheel(0, 5.5f, 0, 0, Waiting::No)));
  EXPECT_TRUE(not_made(injector_.key(0x05, true, kShift, Waiting::No)));
  EXPECT_TRUE(not_made(injector_.key(0x04, false, kNone, Waiting::No)));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0, Waiting::Allowed));
  ASSERT_TRUE(injector_.key(0x05, true, kShift, Waiting::Allowed));
  ASSERT_TRUE(injector_.key(0x04, false, kNone, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key b down", "key Shift up", "key a up"}));
  // A key with the modifiers as they are is one event again.
  EXPECT_TRUE(made(injector_.key(0x05, false, kNone, Waiting::No)));
  EXPECT_EQ(take_calls(), V{"key b up"});

  // Another caller in the middle of a call: nothing is done and nothing recorded.
  Result<Injected> busy[4];
  script_->during = [&](const std::string& call) {
    if (call != "key a down") return;
    std::thread([&] {
      busy[0] = injector_.mouse_move(0.1f, 0.1f, Waiting::No);
      busy[1] = injector_.mouse_button(PointerButton::Right, true, 0.1f, 0.1f, Waiting::No);
      busy[2] = injector_.mouse_wheel(0, 1.0f, 0, 0, Waiting::No);
      busy[3] = injector_.key(0x06, true, kNone, Waiting::No);
    }).join();
  };
  ASSERT_TRUE(injector_.key(0x04, true, kNone, Waiting::Allowed));
  for (const auto& result : busy) EXPECT_TRUE(not_made(result));
  EXPECT_EQ(take_calls(), V{"key a down"});
  script_->during = nullptr;
  script_->waiting_keys.clear();
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), (V{"button Left up", "key a up"}));

  // A marked lock is left to the call that may wait, which names it.
  CoreInjectorTestAccess::poison(injector_, "input_layer");
  EXPECT_TRUE(not_made(injector_.mouse_move(0.5f, 0.5f, Waiting::No)));
  EXPECT_EQ(injector_.mouse_move(0.5f, 0.5f, Waiting::Allowed).error().message,
            "input_layer mutex poisoned");
}

// The device's key delay: no key event reaches it within the delay after another, whoever sends
// them. A call's events are spaced with the locks held (nothing comes between them), its last
// one's delay is the caller's to keep (`settled`), and a call that may not wait is not made
// while the delay runs. Pointer input is not held back meanwhile. Times are the device's own
// stamps of each event, so the test cannot pass by a slow machine alone.
TEST_F(CoreInjectorFake, NoKeyEventReachesTheDeviceWithinTheKeyDelayAfterAnother) {
  script_->key_delay = milliseconds(30);
  std::mutex stamps_mutex;
  std::vector<std::pair<std::string, Clock::time_point>> stamps;
  script_->during = [&](const std::string& call) {
    std::lock_guard lock(stamps_mutex);
    stamps.emplace_back(call, Clock::now());
  };
  const auto sent_at = [&](std::size_t index) {
    std::lock_guard lock(stamps_mutex);
    return stamps.at(index).second;
  };

  auto first = injector_.key(0x04, true, kNone, Waiting::No);
  ASSERT_TRUE(first && first->made);
  EXPECT_GE(first->settled, sent_at(0) + script_->key_delay);
  // Within the delay: a key that may not wait is not made, pointer input is.
  const auto refused = injector_.key(0x05, true, kNone, Waiting::No);
  const auto moved = injector_.mouse_move(0.5f, 0.5f, Waiting::No);
  if (Clock::now() < first->settled) {  // a machine slower than the delay cannot tell
    EXPECT_TRUE(refused && !refused->made);
  }
  EXPECT_TRUE(moved && moved->made && moved->settled == Clock::time_point{});
  // A key allowed to wait waits, and so does every event of a call with modifiers to change;
  // two callers at once take turns.
  std::thread other([&] { EXPECT_TRUE(injector_.key(0x06, true, kCtrl, Waiting::Allowed)); });
  ASSERT_TRUE(injector_.key(0x07, true, kShift, Waiting::Allowed));
  other.join();
  ASSERT_TRUE(injector_.release_all());

  std::vector<Clock::time_point> key_events;
  for (const auto& [call, at] : stamps) {
    if (call.starts_with("key ")) key_events.push_back(at);
  }
  // a, then c with Ctrl and d with Shift in either order, then the releases.
  ASSERT_GE(key_events.size(), 9u);
  for (std::size_t i = 1; i < key_events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(key_events[i] - key_events[i - 1], script_->key_delay);
  }
}

// A key allowed to wait that is waiting for the delay gets the next turn: a page sending keys
// back to back, each made at once just as the last delay ends, would otherwise never let it in.
TEST_F(CoreInjectorFake, AKeyWaitingForTheDelayGoesBeforeKeysThatMayNotWait) {
  script_->key_delay = milliseconds(200);
  ASSERT_TRUE(injector_.key(0x04, true, kNone, Waiting::Allowed));
  std::thread waiting([&] { EXPECT_TRUE(injector_.key(0x05, true, kNone, Waiting::Allowed)); });
  ASSERT_TRUE(eventually([&] { return CoreInjectorTestAccess::key_waiters(injector_) == 1; }));
  const auto now = injector_.key(0x06, true, kNone, Waiting::No);
  EXPECT_TRUE(now && !now->made);
  waiting.join();
  EXPECT_EQ(take_calls(), (V{"key a down", "key b down"}));
  EXPECT_EQ(CoreInjectorTestAccess::key_waiters(injector_), 0);
}

TEST_F(CoreInjectorFake, ReleaseAllLetsGoOfWhatWasPressedThenEndsTextsAndSettles) {
  script_->record_endings = true;
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Right, true, 0.5f, 0.25f, Waiting::Allowed));
  ASSERT_TRUE(injector_.key(0x04, true, kCtrl, Waiting::Allowed));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.6f, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(),
            (V{"box", "move 1000 250", "button Right down", "key Ctrl down", "key a down"}));
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), (V{"button Right up", "key a up", "key Ctrl up", "end all", "settle"}));
  // Everything was struck off, and the wheel fraction forgotten.
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), (V{"end all", "settle"}));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.6f, 0, 0, Waiting::Allowed));
  EXPECT_EQ(take_calls(), V{});
  // A key released by the page is no longer held.
  ASSERT_TRUE(injector_.key(0x05, true, kNone, Waiting::Allowed));
  ASSERT_TRUE(injector_.key(0x05, false, kNone, Waiting::Allowed));
  take_calls();
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), (V{"end all", "settle"}));
}

TEST_F(CoreInjectorFake, ReleaseAllTriesEveryReleaseAndReportsTheFirstFailure) {
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Right, true, 0.5f, 0.5f, Waiting::Allowed));
  ASSERT_TRUE(injector_.key(0x04, true, kCtrl, Waiting::Allowed));
  take_calls();
  script_->failing = {"button Right up", "key a up", "key Ctrl up"};
  const auto released = injector_.release_all();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "button() failed");
  EXPECT_EQ(cause_of(released.error()), "simulating input failed: (button)");
  EXPECT_EQ(take_calls(), (V{"button Right up", "key a up", "key Ctrl up"}));
  // Sets are emptied before sending, so the failed releases are not retried; a modifier is
  // recorded as down until its release goes out, so Ctrl is tried again.
  script_->failing.clear();
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), V{"key Ctrl up"});

  // The first failure is the one reported, whichever kind it is; the device still ends texts
  // and settles after a failed release.
  script_->record_endings = true;
  ASSERT_TRUE(injector_.key(0x04, true, KeyMods{.shift = true, .alt = true}, Waiting::Allowed));
  take_calls();
  script_->failing = {"key a up", "key Shift up"};
  const auto key_failed = injector_.release_all();
  ASSERT_FALSE(key_failed);
  EXPECT_EQ(key_failed.error().message, "key() failed for HID 0x0004");
  EXPECT_EQ(take_calls(), (V{"key a up", "key Shift up", "key Alt up", "end all", "settle"}));
  // A failure to undo what texts changed is one too.
  script_->failing = {"end all"};
  const auto end_failed = injector_.release_all();
  ASSERT_FALSE(end_failed);
  EXPECT_EQ(end_failed.error().message, "simulating input failed: (end)");
  EXPECT_EQ(take_calls(), (V{"key Shift up", "end all", "settle"}));
}

// A modifier change that fails half way leaves the modifiers it already sent down on the host:
// each is recorded as its event goes out, so release_all lets go of it. A modifier whose own
// press failed may be down too, and is released as well.
TEST(CoreInjector, ReleaseAllLetsGoOfModifiersAPartlyAppliedChangeLeftDown) {
  struct Case {
    const char* name;
    std::set<std::string> failing;
    KeyMods mods;
    V release_all_sends;
  };
  const Case cases[] = {
      {"the second modifier fails",
       {"key Ctrl down"},
       KeyMods{.shift = true, .ctrl = true},
       V{"key Shift up", "key Ctrl up"}},
      {"the last modifier fails",
       {"key Meta down"},
       KeyMods{true, true, true, true},
       V{"key Shift up", "key Ctrl up", "key Alt up", "key Meta up"}},
      {"the key fails after its modifiers", {"key a down"}, KeyMods{.alt = true}, V{"key Alt up"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    core.script->failing = c.failing;
    ASSERT_FALSE(core.injector.key(0x04, true, c.mods, Waiting::Allowed));
    core.take_calls();
    core.script->failing.clear();
    ASSERT_TRUE(core.injector.release_all());
    EXPECT_EQ(core.take_calls(), c.release_all_sends);
    ASSERT_TRUE(core.injector.release_all());
    EXPECT_EQ(core.take_calls(), V{});
  }
}

// After shutdown (Ctrl-C) a page that lets go of a button must still reach the desktop, without
// the layout box; a release also goes out where the device refuses the box.
TEST_F(CoreInjectorFake, AButtonReleaseGoesOutWithoutTheLayoutBox) {
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Left, true, 0.5f, 0.5f, Waiting::Allowed));
  ASSERT_TRUE(injector_.shutdown());
  take_calls();
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Left, false, 0.5f, 0.5f, Waiting::Allowed));
  EXPECT_EQ(take_calls(), V{"button Left up"});
  ASSERT_TRUE(injector_.release_all());  // released and struck off the record
  EXPECT_EQ(take_calls(), V{});

  Core core;
  ASSERT_TRUE(core.injector.mouse_button(PointerButton::Right, true, 0.5f, 0.5f, Waiting::Allowed));
  core.script->failing = {"box"};
  core.take_calls();
  ASSERT_TRUE(
      core.injector.mouse_button(PointerButton::Right, false, 0.5f, 0.5f, Waiting::Allowed));
  EXPECT_EQ(core.take_calls(), (V{"box", "button Right up"}));
  EXPECT_FALSE(
      core.injector.mouse_button(PointerButton::Right, true, 0.5f, 0.5f, Waiting::Allowed));
  EXPECT_EQ(core.take_calls(), V{"box"});
}

// A press queued behind another page's key while release_all (Ctrl-C, a page leaving) queues
// too: whichever gets the locks first, the press is either released by that release_all or
// stays on the record for the next one. Recorded before it is sent, its release could go out
// first and leave it down with no record. Several rounds: the order the two are woken in is up
// to the scheduler.
TEST(CoreInjector, APressRacingReleaseAllIsReleasedOrStaysOnTheRecord) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    for (const bool key_press : {true, false}) {
      Core core;
      std::thread pressing;
      std::thread releasing;
      bool queued = false;  // both were seen waiting on a lock
      core.script->during = [&](const std::string& call) {
        if (call != "key Shift down" || pressing.joinable()) return;
        pressing = std::thread([&] {
          if (key_press) {
            (void)core.injector.key(0x04, true, kNone, Waiting::Allowed);
          } else {
            (void)core.injector.mouse_button(PointerButton::Left, true, 0.5f, 0.5f,
                                             Waiting::Allowed);
          }
        });
        queued = eventually([&] { return core.waiting() == 1; });
        if (!queued) return;
        releasing = std::thread([&] { (void)core.injector.release_all(); });
        queued = eventually([&] { return core.waiting() == 2; });
      };
      ASSERT_TRUE(core.injector.key(0x05, true, kShift, Waiting::Allowed));
      pressing.join();
      if (releasing.joinable()) releasing.join();
      ASSERT_TRUE(queued) << "the press or release_all did not wait for the key in progress";
      core.script->during = nullptr;
      ASSERT_TRUE(core.injector.release_all());
      const V calls = core.take_calls();
      ASSERT_EQ(left_down(calls), V{}) << ::testing::PrintToString(calls);
    }
  }
}

// Ctrl-C: shutdown waits out the call in progress, and whichever press wins the input lock before
// it is released by the release_all that follows; later presses, moves, notches and texts fail
// without reaching the device, while releases still go out.
TEST_F(CoreInjectorFake, AfterShutdownOnlyReleasesReachTheDevice) {
  ASSERT_TRUE(injector_.key(0x04, true, kShift, Waiting::Allowed));
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Left, true, 0.5f, 0.5f, Waiting::Allowed));
  std::thread queued_press;
  std::thread stopping;
  script_->during = [&](const std::string& call) {
    if (call != "key b down") return;
    // Inside this press, with the locks held: a second press queues behind it, then shutdown
    // queues too; each is known to be queued before the next starts.
    queued_press = std::thread([&] { (void)injector_.key(0x06, true, kShift, Waiting::Allowed); });
    EXPECT_TRUE(eventually([&] { return core_.waiting() == 1; }));
    stopping = std::thread([&] { EXPECT_TRUE(injector_.shutdown()); });
    EXPECT_TRUE(eventually([&] { return core_.waiting() == 2; }));
  };
  ASSERT_TRUE(injector_.key(0x05, true, kShift, Waiting::Allowed));
  stopping.join();
  queued_press.join();
  script_->during = nullptr;
  ASSERT_TRUE(injector_.release_all());
  const V before = take_calls();
  EXPECT_EQ(left_down(before), V{}) << ::testing::PrintToString(before);

  struct Refused {
    const char* name;
    Result<void> result;
    std::string message;
  };
  const Refused refused[] = {
      {"key", outcome(injector_.key(0x07, true, kNone, Waiting::Allowed)),
       "key() failed for HID 0x0007"},
      {"modifier", outcome(injector_.key(0x07, true, kCtrl, Waiting::Allowed)),
       "modifier key() failed"},
      {"press",
       outcome(injector_.mouse_button(PointerButton::Right, true, 0.5f, 0.5f, Waiting::Allowed)),
       "main_display failed"},
      {"move", outcome(injector_.mouse_move(0.1f, 0.1f, Waiting::Allowed)), "main_display failed"},
      {"notch", outcome(injector_.mouse_wheel(0, 3, 0, 0, Waiting::Allowed)), "scroll Y failed"},
      {"horizontal notch", outcome(injector_.mouse_wheel(-2, 0, 0, 0, Waiting::Allowed)),
       "scroll X failed"},
      {"text", injector_.type_text(U"ab", {}), "text failed at 0 of 2"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, r.message);
    EXPECT_EQ(cause_of(r.result.error()), kStopped);
  }
  EXPECT_EQ(take_calls(), V{});
  // Releases still go out, Ctrl's too: its press was refused, but a refused press is taken as
  // possibly down.
  EXPECT_TRUE(injector_.key(0x07, false, kNone, Waiting::Allowed));
  EXPECT_EQ(take_calls(), (V{"key Ctrl up", "key d up"}));
  EXPECT_TRUE(injector_.shutdown());  // a second time changes nothing
}

TEST_F(CoreInjectorFake, ReleaseAllWithNothingHeldSendsNothing) {
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), V{});
}

TEST(CoreInjector, PoisonedLocksFailTheOperationsThatTakeThem) {
  struct Case {
    const char* field;
    bool release_all_fails;
  };
  const Case cases[] = {
      {"wheel_accum", true},  {"input_layer", true},  {"pressed_buttons", true},
      {"pressed_keys", true}, {"pressed_mods", true}, {"clipboard", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Core core;
    CoreInjector& injector = core.injector;
    ASSERT_TRUE(injector.mouse_button(PointerButton::Left, true, 0.5f, 0.5f, Waiting::Allowed));
    ASSERT_TRUE(injector.key(0x04, true, kShift, Waiting::Allowed));
    CoreInjectorTestAccess::poison(injector, c.field);
    const std::string poisoned = std::string(c.field) + " mutex poisoned";
    const std::string field = c.field;

    const auto moved = injector.mouse_move(0.5f, 0.5f, Waiting::Allowed);
    const auto pressed =
        injector.mouse_button(PointerButton::Middle, true, 0.5f, 0.5f, Waiting::Allowed);
    const auto scrolled = injector.mouse_wheel(0, 1, 0, 0, Waiting::Allowed);
    const auto keyed = injector.key(0x05, true, kShift, Waiting::Allowed);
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

    core.take_calls();
    const auto released = injector.release_all();
    expect(released, c.release_all_fails);
    // Every release the poisoned lock does not stand in the way of still goes out.
    V calls = core.take_calls();
    std::sort(calls.begin(), calls.end());
    if (field == "pressed_keys") {
      EXPECT_EQ(calls, (V{"button Left up", "button Middle up", "key Shift up"}));
    } else if (field == "pressed_buttons") {
      EXPECT_EQ(calls, (V{"key Shift up", "key a up", "key b up"}));
    } else if (field == "pressed_mods") {
      // The modifier record is lost: every modifier key may be down.
      EXPECT_EQ(calls, (V{"button Left up", "button Middle up", "key Alt up", "key Ctrl up",
                          "key Meta up", "key Shift up", "key a up"}));
    } else if (field == "input_layer") {
      EXPECT_EQ(calls, V{});
    }
  }
}

TEST_F(CoreInjectorFake, ADeviceThatThrowsPoisonsTheLocksItWasCalledUnder) {
  script_->throwing = "key Shift down";
  EXPECT_THROW((void)injector_.key(0x04, true, kShift, Waiting::Allowed), std::bad_alloc);
  // The modifier step held pressed_mods and input_layer when it threw.
  const auto keyed = injector_.key(0x04, true, kNone, Waiting::Allowed);
  ASSERT_FALSE(keyed);
  EXPECT_EQ(keyed.error().message, "pressed_mods mutex poisoned");
  const auto moved = injector_.mouse_move(0.5f, 0.5f, Waiting::Allowed);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "input_layer mutex poisoned");
  // Nothing can be released any more, and release_all says so.
  const auto released = injector_.release_all();
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().message, "pressed_mods mutex poisoned");
}

// The modifiers a page holds, as flags or as modifier keys, go up before each character and down
// again after it: a page's key between two characters finds them as its page left them.
TEST(CoreInjector, TypedTextLiftsThePagesModifiersAroundEachCharacter) {
  struct Case {
    const char* name;
    std::uint32_t usage;  // held by the page
    KeyMods mods;
    V lift;      // before each character: flags first, then keys
    V put_back;  // after it: keys first, then flags
  };
  const Case cases[] = {
      {"Ctrl as a flag", 0x06, kCtrl, V{"key Ctrl up"}, V{"key Ctrl down"}},
      {"ShiftLeft as a key", 0xE1, kNone, V{"key 0xe1 up"}, V{"key 0xe1 down"}},
      {"AltRight as a key and Shift as a flag", 0xE6, kShift, V{"key Shift up", "key 0xe6 up"},
       V{"key 0xe6 down", "key Shift down"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    core.script->record_endings = true;
    ASSERT_TRUE(core.injector.key(c.usage, true, c.mods, Waiting::Allowed));
    V calls = core.take_calls();
    const V held = left_down(calls);
    V expected;
    for (const char* character : {"type a", "type B"}) {
      expected.insert(expected.end(), c.lift.begin(), c.lift.end());
      expected.push_back(character);
      expected.insert(expected.end(), c.put_back.begin(), c.put_back.end());
    }
    expected.push_back("end");
    ASSERT_TRUE(core.injector.type_text(U"aB", {}));
    const V typed = core.take_calls();
    EXPECT_EQ(typed, expected);
    calls.insert(calls.end(), typed.begin(), typed.end());
    EXPECT_EQ(left_down(calls), held);
    ASSERT_TRUE(core.injector.release_all());
    const V released = core.take_calls();
    calls.insert(calls.end(), released.begin(), released.end());
    EXPECT_EQ(left_down(calls), V{});
  }
}

// A failure stops the text where it stands with the device's words for it, after putting the
// page's modifiers back; what typing changed is undone all the same. A refused text sends
// nothing at all.
TEST(CoreInjector, AFailedCharacterOrARefusedTextStopsTheTextAndEndsIt) {
  struct Case {
    const char* name;
    std::set<std::string> failing;
    std::string message;
    V sent;
  };
  const Case cases[] = {
      {"the second character",
       {"type b"},
       "text failed at 1 of 3",
       V{"key Shift up", "type a", "key Shift down", "key Shift up", "type b", "key Shift down",
         "end"}},
      // Shift is still down, as the page wants it: nothing to put back.
      {"lifting a modifier", {"key Shift up"}, "text failed at 0 of 3", V{"key Shift up", "end"}},
      {"putting a modifier back",
       {"key Shift down"},
       "text failed at 0 of 3",
       V{"key Shift up", "type a", "key Shift down", "end"}},
      {"the check of the whole text",
       {"check text"},
       "simulating input failed: (refused)",
       V{"end"}},
      {"undoing what typing changed",
       {"end"},
       "simulating input failed: (end)",
       V{"key Shift up", "type a", "key Shift down", "key Shift up", "type b", "key Shift down",
         "key Shift up", "type c", "key Shift down", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Core core;
    core.script->record_endings = true;
    ASSERT_TRUE(core.injector.key(0x04, true, kShift, Waiting::Allowed));
    ASSERT_TRUE(core.injector.key(0x04, false, kShift, Waiting::Allowed));
    core.take_calls();
    core.script->failing = c.failing;
    const auto typed = core.injector.type_text(U"abc", {});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, c.message);
    EXPECT_EQ(core.take_calls(), c.sent);
  }
}

// The device may ask to wait (X11: every spare keycode still held): the text waits holding no
// lock, so pointer input goes on at once meanwhile, and a stop ends the wait early.
TEST_F(CoreInjectorFake, ADeviceWaitHoldsNoLockAndAStopEndsIt) {
  script_->record_endings = true;
  script_->busy = {milliseconds(1), milliseconds(60'000)};
  script_->end_left = {milliseconds(1)};
  std::stop_source stop;
  std::atomic<int> busy_seen{0};
  script_->during = [&](const std::string& call) {
    if (call == "busy b") ++busy_seen;
  };
  std::thread typing([&] { EXPECT_TRUE(injector_.type_text(U"bc", stop.get_token())); });
  EXPECT_TRUE(eventually([&] { return busy_seen == 2; }));
  // The second wait is a minute long: the input lock must be free during it.
  EXPECT_TRUE(eventually([&] {
    auto moved = injector_.mouse_move(0.5f, 0.5f, Waiting::No);
    return moved && moved->made;
  }));
  stop.request_stop();
  typing.join();
  V calls = take_calls();
  // The move came while the text waited; the text stopped without typing, and its end was
  // asked again once the time it named had passed.
  EXPECT_EQ(calls, (V{"busy b", "busy b", "box", "move 1000 500", "end", "end"}));
}

// A stop (the page went away) or a release_all that began while the text was typed ends it
// before the next character, as a success: the pages' modifiers down again after a stop,
// nothing held after a release_all.
TEST(CoreInjector, AStopOrAReleaseAllEndsTheTextBeforeTheNextCharacter) {
  for (const bool by_release_all : {false, true}) {
    SCOPED_TRACE(by_release_all ? "release_all" : "stop");
    Core core;
    ASSERT_TRUE(core.injector.key(0x06, true, kShift, Waiting::Allowed));
    ASSERT_TRUE(core.injector.key(0x06, false, kShift, Waiting::Allowed));
    core.take_calls();
    std::stop_source stop;
    std::thread releasing;
    core.script->during = [&](const std::string& call) {
      if (call != "type a" || releasing.joinable() || stop.stop_requested()) return;
      if (!by_release_all) {
        stop.request_stop();
        return;
      }
      releasing = std::thread([&] { (void)core.injector.release_all(); });
      ASSERT_TRUE(eventually([&] { return core.waiting() == 1; }));
    };
    ASSERT_TRUE(core.injector.type_text(U"abc", stop.get_token()));
    if (releasing.joinable()) releasing.join();
    const V calls = core.take_calls();
    EXPECT_EQ(left_down(calls), by_release_all ? V{} : V{"key Shift"});
    V expected{"key Shift up", "type a", "key Shift down"};
    if (by_release_all) expected.push_back("key Shift up");
    EXPECT_EQ(calls, expected);
  }
}

TEST_F(CoreInjectorFake, ClipboardCallsReachTheClipboard) {
  ASSERT_TRUE(injector_.clip_set_text("some text"));
  EXPECT_EQ(injector_.clip_get_text().value_or("error"), "some text");
  EXPECT_EQ(take_calls(), V{});
}

}  // namespace
