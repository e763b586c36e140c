// CoreInjector over a scripted device: what it records as held, what release_all lets go of,
// refused calls, shutdown, the key delay, typed text and a device that throws, none of which a
// real desktop can be made to show. The core is single-threaded; what several pages at once do to
// it is tested through a real desktop loop. What each backend's device sends is tested beside the
// backend; the desktop loop's own scheduling in desktop_loop_test.cpp.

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

#include "scripted_input.h"
#include "support/desktop_loop_driver.h"
#include "support/typed_now.h"

namespace {

using scripted_input::eventually;
using scripted_input::left_down;
using scripted_input::MemoryClipboard;
using scripted_input::outcome;
using V = std::vector<std::string>;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

using Script = scripted_input::DeviceScript;
using scripted_input::ScriptedDevice;

std::string cause_of(const Error& error) { return error.cause ? error.cause->message : "(none)"; }

constexpr KeyMods kNone{};
constexpr KeyMods kShift{.shift = true};
constexpr KeyMods kCtrl{.ctrl = true};
constexpr const char* kStopped =
    "simulating input failed: (input has stopped: the stub is shutting down)";

struct Core {
  V take_calls() { return script->take_calls(); }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Shared, so that a desktop loop can own it where a test needs one.
  std::shared_ptr<CoreInjector> owned = std::make_shared<CoreInjector>(
      std::make_unique<ScriptedDevice>(script), std::make_unique<MemoryClipboard>());
  CoreInjector& injector = *owned;
};

class CoreInjectorFake : public ::testing::Test {
 protected:
  V take_calls() { return core_.take_calls(); }
  Core core_;
  std::shared_ptr<Script>& script_ = core_.script;
  CoreInjector& injector_ = core_.injector;
};

using testing_support::DesktopLoopDriver;
using testing_support::type_now;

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
    ASSERT_TRUE(injector_.mouse_move(c.x, c.y));
    EXPECT_EQ(take_calls(), (V{"box", c.move}));
  }
}

// A call the device refuses (or a usage with no key) fails with its own message and cause and
// sends nothing after the refusal; the call that follows shows what the failure left recorded.
TEST(CoreInjector, RefusedCallsFailWithTheirOwnMessagesAndLeaveOnlyWhatWentOutHeld) {
  using Call = std::function<Result<void>(CoreInjector&)>;
  const Call move = [](CoreInjector& i) { return outcome(i.mouse_move(0.5f, 0.5f)); };
  const Call press_left = [](CoreInjector& i) {
    return outcome(i.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
  };
  const Call release_all = [](CoreInjector& i) { return i.release_all(); };
  const Call scroll_back = [](CoreInjector& i) { return outcome(i.mouse_wheel(0, 0, 0, 0)); };
  auto key_with = [](std::uint32_t usage, KeyMods mods) -> Call {
    return [=](CoreInjector& i) { return outcome(i.key(usage, true, mods)); };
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
       [](CoreInjector& i) { return outcome(i.mouse_wheel(3, 2, 0, 0)); },
       "scroll Y failed",
       "simulating input failed: (notch)",
       V{"notch v +"},
       scroll_back,
       V{}},
      {"notch left",
       {"notch h -"},
       [](CoreInjector& i) { return outcome(i.mouse_wheel(-1, 0, 0, 0)); },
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
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.4f, 0, 0));
  EXPECT_EQ(take_calls(), V{"notch v +"});
  ASSERT_TRUE(injector_.mouse_wheel(0, -0.2f, 0, 0));  // about 0.2 was kept
  ASSERT_TRUE(injector_.mouse_wheel(0, -2.5f, 0, 0));
  EXPECT_EQ(take_calls(), (V{"notch v -", "notch v -"}));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.5f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(-1.7f, 0, 0, 0));
  EXPECT_EQ(take_calls(), V{"notch h -"});
  ASSERT_TRUE(injector_.mouse_wheel(0.7f, 0, 0, 0));  // -0.7 kept: back to about zero
  ASSERT_TRUE(injector_.mouse_wheel(2, -1, 0, 0));
  EXPECT_EQ(take_calls(), (V{"notch v -", "notch h +", "notch h +"}));
}

TEST_F(CoreInjectorFake, WheelBoundsNotchesAndDropsNonFiniteAmounts) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(injector_.mouse_wheel(-1e38f, 1e38f, 0, 0));
  const V calls = take_calls();
  ASSERT_EQ(calls.size(), 2u * CoreInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "notch v +"), CoreInjector::kMaxNotchesPerEvent);
  EXPECT_EQ(calls.back(), "notch h -");
  // Nothing of the excess is kept for later events.
  ASSERT_TRUE(injector_.mouse_wheel(0, 0, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  // Non-finite amounts are dropped; the fractions already kept survive them.
  ASSERT_TRUE(injector_.mouse_wheel(0.5f, 0.5f, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(inf, -inf, 0, 0));
  ASSERT_TRUE(injector_.mouse_wheel(nan, nan, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  ASSERT_TRUE(injector_.mouse_wheel(0.5f, 0.5f, 0, 0));
  EXPECT_EQ(take_calls(), (V{"notch v +", "notch h +"}));
  // An ordinary amount just below the bound is sent whole.
  ASSERT_TRUE(injector_.mouse_wheel(0, 99.5f, 0, 0));
  EXPECT_EQ(take_calls().size(), 99u);
}

TEST_F(CoreInjectorFake, ModifiersFollowTheFlagsOfEveryKeyEvent) {
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key a down"}));
  ASSERT_TRUE(injector_.key(0x04, false, kNone));
  EXPECT_EQ(take_calls(), (V{"key Shift up", "key a up"}));
  // All four, in their fixed order, and back.
  ASSERT_TRUE(injector_.key(0x2C, true, KeyMods{true, true, true, true}));
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key Ctrl down", "key Alt down", "key Meta down",
                             "key 0x2c down"}));
  ASSERT_TRUE(injector_.key(0x2C, false, kNone));
  EXPECT_EQ(take_calls(),
            (V{"key Shift up", "key Ctrl up", "key Alt up", "key Meta up", "key 0x2c up"}));
  // A modifier usage is a key of its own beside the modifier flag.
  ASSERT_TRUE(injector_.key(0xE1, true, kShift));
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key 0xe1 down"}));
  // Two presses are two key-downs.
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  ASSERT_TRUE(injector_.key(0x04, true, kShift));
  EXPECT_EQ(take_calls(), (V{"key a down", "key a down"}));
}

// Two pages typing at once: the modifiers a key asks for and the key itself are one call on the
// desktop loop, so another page's key, reaching the loop while this key's modifier goes out,
// comes after this key and meets the modifiers as the records say they are.
TEST_F(CoreInjectorFake, AnotherKeyEventCannotComeBetweenAKeyAndItsModifiers) {
  bool queued = false;
  DesktopLoopDriver driver(core_.owned);
  script_->during = [&](const std::string& call) {
    if (call != "key Shift down" || queued) return;
    queued = true;
    driver.loop().post([](Injector& injector) { EXPECT_TRUE(injector.key(0x05, true, kNone)); });
  };
  ASSERT_TRUE(driver.key(0x04, true, kShift));
  ASSERT_TRUE(eventually([&] { return script_->calls().size() >= 4; }));
  EXPECT_EQ(take_calls(), (V{"key Shift down", "key a down", "key Shift up", "key b down"}));
}

// The device's key delay: no key event reaches it within the delay after another, whoever sends
// them. A call's own events are spaced in place (nothing may come between them); keys_open_at()
// says when the next call's first event may go, which the desktop loop waits out on a timer.
// Times are the device's own stamps of each event, so the test cannot pass by a slow machine
// alone.
TEST_F(CoreInjectorFake, NoKeyEventReachesTheDeviceWithinTheKeyDelayAfterAnother) {
  script_->key_delay = milliseconds(30);
  std::mutex stamps_mutex;
  std::vector<std::pair<std::string, Clock::time_point>> stamps;
  script_->during = [&](const std::string& call) {
    std::lock_guard lock(stamps_mutex);
    stamps.emplace_back(call, Clock::now());
  };
  DesktopLoopDriver driver(core_.owned);

  ASSERT_TRUE(driver.key(0x04, true, kNone));
  {
    std::lock_guard lock(stamps_mutex);
    ASSERT_EQ(stamps.size(), 1u);
    // The loop is idle: the injector may be read here.
    EXPECT_GE(injector_.keys_open_at(), stamps[0].second + script_->key_delay);
  }
  // Every event of a call with modifiers to change waits; two pages at once take turns.
  std::thread other([&] { EXPECT_TRUE(driver.key(0x06, true, kCtrl)); });
  ASSERT_TRUE(driver.key(0x07, true, kShift));
  other.join();
  ASSERT_TRUE(driver.release_all());

  std::lock_guard lock(stamps_mutex);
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

TEST_F(CoreInjectorFake, ReleaseAllLetsGoOfWhatWasPressedThenEndsTextsAndSettles) {
  script_->record_endings = true;
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Right, true, 0.5f, 0.25f));
  ASSERT_TRUE(injector_.key(0x04, true, kCtrl));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.6f, 0, 0));
  EXPECT_EQ(take_calls(),
            (V{"box", "move 1000 250", "button Right down", "key Ctrl down", "key a down"}));
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), (V{"button Right up", "key a up", "key Ctrl up", "end all", "settle"}));
  // Everything was struck off, and the wheel fraction forgotten.
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), (V{"end all", "settle"}));
  ASSERT_TRUE(injector_.mouse_wheel(0, 0.6f, 0, 0));
  EXPECT_EQ(take_calls(), V{});
  // A key released by the page is no longer held.
  ASSERT_TRUE(injector_.key(0x05, true, kNone));
  ASSERT_TRUE(injector_.key(0x05, false, kNone));
  take_calls();
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), (V{"end all", "settle"}));
}

TEST_F(CoreInjectorFake, ReleaseAllTriesEveryReleaseAndReportsTheFirstFailure) {
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Right, true, 0.5f, 0.5f));
  ASSERT_TRUE(injector_.key(0x04, true, kCtrl));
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
  ASSERT_TRUE(injector_.key(0x04, true, KeyMods{.shift = true, .alt = true}));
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
    ASSERT_FALSE(core.injector.key(0x04, true, c.mods));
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
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
  ASSERT_TRUE(injector_.shutdown());
  take_calls();
  ASSERT_TRUE(injector_.mouse_button(PointerButton::Left, false, 0.5f, 0.5f));
  EXPECT_EQ(take_calls(), V{"button Left up"});
  ASSERT_TRUE(injector_.release_all());  // released and struck off the record
  EXPECT_EQ(take_calls(), V{});

  Core core;
  ASSERT_TRUE(core.injector.mouse_button(PointerButton::Right, true, 0.5f, 0.5f));
  core.script->failing = {"box"};
  core.take_calls();
  ASSERT_TRUE(core.injector.mouse_button(PointerButton::Right, false, 0.5f, 0.5f));
  EXPECT_EQ(core.take_calls(), (V{"box", "button Right up"}));
  EXPECT_FALSE(core.injector.mouse_button(PointerButton::Right, true, 0.5f, 0.5f));
  EXPECT_EQ(core.take_calls(), V{"box"});
}

// Pages pressing keys and buttons while others release everything (Ctrl-C, a page leaving):
// every call is made on the desktop loop one at a time, so a press is either released by a
// release_all or stays on the record for the next one, and nothing stays down after the last.
// The device is called on the loop's one thread only, never on a page's.
TEST(CoreInjector, PressesFromManyPagesAmidReleaseAllLeaveNothingDownAfterTheLast) {
  Core core;
  std::mutex threads_mutex;
  std::set<std::thread::id> device_threads;
  core.script->during = [&](const std::string&) {
    std::lock_guard lock(threads_mutex);
    device_threads.insert(std::this_thread::get_id());
  };
  std::set<std::thread::id> page_threads{std::this_thread::get_id()};
  {
    DesktopLoopDriver driver(core.owned);
    constexpr int kPages = 4;
    std::vector<std::thread> pages;
    for (int page = 0; page < kPages; ++page) {
      pages.emplace_back([&driver, page] {
        const auto usage = static_cast<std::uint32_t>(0x04 + page);
        const KeyMods mods = page % 2 == 0 ? kShift : kCtrl;
        const PointerButton button = page % 2 == 0 ? PointerButton::Left : PointerButton::Right;
        for (int round = 0; round < 50; ++round) {
          EXPECT_TRUE(driver.key(usage, true, mods));
          EXPECT_TRUE(driver.mouse_button(button, true, 0.5f, 0.5f));
          if (round % kPages == page) {
            EXPECT_TRUE(driver.release_all());
          }
        }
      });
    }
    for (auto& page : pages) {
      page_threads.insert(page.get_id());
      page.join();
    }
    ASSERT_TRUE(driver.release_all());
  }
  const V calls = core.take_calls();
  EXPECT_EQ(left_down(calls), V{}) << ::testing::PrintToString(calls);
  ASSERT_EQ(device_threads.size(), 1u);
  EXPECT_FALSE(page_threads.contains(*device_threads.begin()));
}

// Ctrl-C: shutdown reaches the desktop loop while a press is in progress, behind another page's
// press; that press is released by the release_all that follows, and later presses, moves,
// notches and texts fail without reaching the device, while releases still go out.
TEST_F(CoreInjectorFake, AfterShutdownOnlyReleasesReachTheDevice) {
  bool queued = false;
  DesktopLoopDriver driver(core_.owned);
  ASSERT_TRUE(driver.key(0x04, true, kShift));
  ASSERT_TRUE(driver.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
  script_->during = [&](const std::string& call) {
    if (call != "key b down" || queued) return;
    queued = true;
    driver.loop().post([](Injector& injector) { EXPECT_TRUE(injector.key(0x06, true, kShift)); });
    driver.loop().post([](Injector& injector) { EXPECT_TRUE(injector.shutdown()); });
  };
  ASSERT_TRUE(driver.key(0x05, true, kShift));
  // Made after the two calls posted during the press.
  ASSERT_TRUE(driver.release_all());
  const V before = take_calls();
  EXPECT_EQ(left_down(before), V{}) << ::testing::PrintToString(before);
  EXPECT_NE(std::find(before.begin(), before.end(), "key c down"), before.end());

  struct Refused {
    const char* name;
    Result<void> result;
    std::string message;
  };
  const Refused refused[] = {
      {"key", driver.key(0x07, true, kNone), "key() failed for HID 0x0007"},
      {"modifier", driver.key(0x07, true, kCtrl), "modifier key() failed"},
      {"press", driver.mouse_button(PointerButton::Right, true, 0.5f, 0.5f), "main_display failed"},
      {"move", driver.mouse_move(0.1f, 0.1f), "main_display failed"},
      {"notch", driver.mouse_wheel(0, 3, 0, 0), "scroll Y failed"},
      {"horizontal notch", driver.mouse_wheel(-2, 0, 0, 0), "scroll X failed"},
      {"text", driver.type_text(U"ab"), "text failed at 0 of 2"},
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
  EXPECT_TRUE(driver.key(0x07, false, kNone));
  EXPECT_EQ(take_calls(), (V{"key Ctrl up", "key d up"}));
  EXPECT_TRUE(driver.shutdown());  // a second time changes nothing
}

TEST_F(CoreInjectorFake, ReleaseAllWithNothingHeldSendsNothing) {
  ASSERT_TRUE(injector_.release_all());
  EXPECT_EQ(take_calls(), V{});
}

// A device call that throws (a desktop library out of memory) fails that call with an error
// naming the exception, whichever way the call reached the injector, made on the desktop loop or
// in place (a dry run); the loop goes on, and the next call is made as usual.
TEST(CoreInjector, ADeviceThatThrowsFailsItsCallAndTheNextCallWorks) {
  using Call = std::function<Result<void>(DesktopLoopDriver&)>;
  struct Case {
    const char* name;
    std::string throwing;
    Call call;
  };
  const Case cases[] = {
      {"a key", "key a down", [](DesktopLoopDriver& d) { return d.key(0x04, true, kNone); }},
      {"a key's modifier", "key Shift down",
       [](DesktopLoopDriver& d) { return d.key(0x04, true, kShift); }},
      {"a move", "move 1000 500", [](DesktopLoopDriver& d) { return d.mouse_move(0.5f, 0.5f); }},
      {"a character", "type a", [](DesktopLoopDriver& d) { return d.type_text(U"ab"); }},
      {"a release", "button Left up",
       [](DesktopLoopDriver& d) {
         EXPECT_TRUE(d.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
         return d.release_all();
       }},
  };
  for (const bool reaches_desktop : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, reaches_desktop ? "" : ", in place"));
      Core core;
      DesktopLoopDriver driver(core.owned, reaches_desktop);
      core.script->throwing = c.throwing;
      const auto thrown = c.call(driver);
      ASSERT_FALSE(thrown);
      EXPECT_EQ(thrown.error().message, "unexpected exception: std::bad_alloc");
      core.script->throwing.clear();
      core.take_calls();
      ASSERT_TRUE(driver.key(0x05, true, kNone));
      ASSERT_TRUE(driver.mouse_move(0.5f, 0.5f));
      EXPECT_EQ(core.take_calls(), (V{"key b down", "box", "move 1000 500"}));
      ASSERT_TRUE(driver.release_all());
      EXPECT_NE(core.take_calls(), V{});
    }
  }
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
    ASSERT_TRUE(core.injector.key(c.usage, true, c.mods));
    V calls = core.take_calls();
    const V held = left_down(calls);
    V expected;
    for (const char* character : {"type a", "type B"}) {
      expected.insert(expected.end(), c.lift.begin(), c.lift.end());
      expected.push_back(character);
      expected.insert(expected.end(), c.put_back.begin(), c.put_back.end());
    }
    expected.push_back("end");
    ASSERT_TRUE(type_now(core.injector, U"aB"));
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
    ASSERT_TRUE(core.injector.key(0x04, true, kShift));
    ASSERT_TRUE(core.injector.key(0x04, false, kShift));
    core.take_calls();
    core.script->failing = c.failing;
    const auto typed = type_now(core.injector, U"abc");
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message, c.message);
    EXPECT_EQ(core.take_calls(), c.sent);
  }
}

// The device may ask to wait (X11: every spare keycode still held): the text waits on a timer of
// the desktop loop, so pointer input goes on at once meanwhile, and a stop ends the wait early.
TEST_F(CoreInjectorFake, ADeviceWaitLetsPointerInputInAndAStopEndsIt) {
  script_->record_endings = true;
  script_->busy = {milliseconds(1), milliseconds(60'000)};
  script_->end_left = {milliseconds(1)};
  std::stop_source stop;
  std::atomic<int> busy_seen{0};
  script_->during = [&](const std::string& call) {
    if (call == "busy b") ++busy_seen;
  };
  DesktopLoopDriver driver(core_.owned);
  std::thread typing([&] { EXPECT_TRUE(driver.type_text(U"bc", stop.get_token())); });
  EXPECT_TRUE(eventually([&] { return busy_seen == 2; }));
  // The second wait is a minute long: the move is made during it.
  EXPECT_TRUE(driver.mouse_move(0.5f, 0.5f));
  EXPECT_EQ(script_->calls(), (V{"busy b", "busy b", "box", "move 1000 500"}));
  stop.request_stop();
  typing.join();
  // The text stopped without typing, and its end was asked again once the time it named had
  // passed.
  EXPECT_EQ(take_calls(), (V{"busy b", "busy b", "box", "move 1000 500", "end", "end"}));
}

// A stop (the page went away) or a release_all from another page that came in while the text was
// typed ends it before the next character, as a success: the pages' modifiers down again after a
// stop, nothing held after a release_all. The release_all reaches the desktop loop during the
// first character and is made before the second.
TEST(CoreInjector, AStopOrAReleaseAllEndsTheTextBeforeTheNextCharacter) {
  for (const bool by_release_all : {false, true}) {
    SCOPED_TRACE(by_release_all ? "release_all" : "stop");
    Core core;
    std::stop_source stop;
    bool interrupted = false;
    DesktopLoopDriver driver(core.owned);
    ASSERT_TRUE(driver.key(0x06, true, kShift));
    ASSERT_TRUE(driver.key(0x06, false, kShift));
    core.take_calls();
    core.script->during = [&](const std::string& call) {
      if (call != "type a" || interrupted) return;
      interrupted = true;
      if (!by_release_all) {
        stop.request_stop();
        return;
      }
      driver.loop().post([](Injector& injector) { EXPECT_TRUE(injector.release_all()); });
    };
    ASSERT_TRUE(driver.type_text(U"abc", stop.get_token()));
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
