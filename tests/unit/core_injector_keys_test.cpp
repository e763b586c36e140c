// CoreInjector over a scripted device: the modifiers of every key event, a key and its modifiers
// as one call on the desktop loop, and the device's key delay.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core_injector_fixture.h"
#include "injector/core_injector.h"
#include "support/desktop_loop_driver.h"

namespace {

using namespace core_injector_test;
using scripted_input::eventually;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing_support::DesktopLoopDriver;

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

}  // namespace
