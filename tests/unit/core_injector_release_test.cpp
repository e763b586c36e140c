// CoreInjector over a scripted device: what release_all lets go of and reports, and what still
// reaches the device after shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core_injector_fixture.h"
#include "injector/core_injector.h"
#include "support/desktop_loop_driver.h"

namespace {

using namespace core_injector_test;
using scripted_input::left_down;
using testing_support::DesktopLoopDriver;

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

}  // namespace
