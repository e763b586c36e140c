// CoreInjector over a scripted device: typed text around the pages' modifiers, a failed or
// refused text, a device that asks to wait, and a text ended by a stop or a release_all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "core_injector_fixture.h"
#include "injector/core_injector.h"
#include "support/desktop_loop_driver.h"
#include "support/typed_now.h"

namespace {

using namespace core_injector_test;
using scripted_input::eventually;
using scripted_input::left_down;
using std::chrono::milliseconds;
using testing_support::DesktopLoopDriver;
using testing_support::type_now;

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

}  // namespace
