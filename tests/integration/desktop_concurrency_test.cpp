// Several pages drive one injector at once through the desktop loop, as sessions do: every event
// reaches the server once.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "support/desktop_fixture.h"
#include "support/desktop_loop_driver.h"

using namespace testing_support;

namespace {

class DesktopConcurrency : public DesktopFixture {};

TEST_F(DesktopConcurrency, EveryEventFromConcurrentThreadsArrivesExactlyOnce) {
  DesktopLoopDriver injector(injector_);
  XObserver& observer = *observer_;

  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  auto check = [&](const auto& r) {
    if (!r) failures.fetch_add(1);
  };
  // Each thread owns its key or button, so the server never sees a press of something already
  // down (it would drop that one) and the counts are exact.
  const std::vector<std::function<void()>> sessions = {
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          check(injector.key(0x04, true, KeyMods{}));
          check(injector.key(0x04, false, KeyMods{}));
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          check(injector.key(0x05, true, KeyMods{}));
          check(injector.key(0x05, false, KeyMods{}));
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) check(injector.mouse_wheel(0, 1, 0.5f, 0.5f));
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          check(injector.mouse_wheel(1, 0, 0.5f, 0.5f));
          check(injector.mouse_move(0.1f * float(i % 10), 0.5f));
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          check(injector.mouse_button(PointerButton::Middle, true, 0.5f, 0.5f));
          check(injector.mouse_button(PointerButton::Middle, false, 0.5f, 0.5f));
        }
      },
  };
  std::vector<std::thread> threads;
  for (const auto& session : sessions) threads.emplace_back(session);
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(failures.load(), 0);
  const RawCounts raw = observer.raw();
  EXPECT_EQ(raw.key_press, 2 * kRounds);
  EXPECT_EQ(raw.key_release, 2 * kRounds);
  EXPECT_EQ(raw.button_press[5], kRounds);
  EXPECT_EQ(raw.button_release[5], kRounds);
  EXPECT_EQ(raw.button_press[7], kRounds);
  EXPECT_EQ(raw.button_release[7], kRounds);
  EXPECT_EQ(raw.button_press[2], kRounds);
  EXPECT_EQ(raw.button_release[2], kRounds);
  EXPECT_EQ(raw.button_press[4] + raw.button_press[6] + raw.button_press[1] + raw.button_press[3],
            0);
  EXPECT_EQ(observer.keys_down(), std::vector<std::string>{});
  EXPECT_EQ(observer.buttons_down(), 0u);
}

// Pages pressing (and never releasing) while others leave or Ctrl-C arrives: every press is either
// let go of by a release_all running at the same time or left on the record for the last one,
// so the display ends with nothing down.
TEST_F(DesktopConcurrency, PressesRacingReleaseAllLeaveNothingDownAfterTheLastOne) {
  DesktopLoopDriver injector(injector_);
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  auto check = [&](const auto& r) {
    if (!r) failures.fetch_add(1);
  };
  const std::vector<std::function<void()>> sessions = {
      [&] {
        for (int i = 0; i < kRounds; ++i) check(injector.key(0x04, true, KeyMods{.shift = true}));
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) check(injector.key(0x05, true, KeyMods{.ctrl = true}));
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) {
          check(injector.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
        }
      },
      [&] {
        for (int i = 0; i < kRounds; ++i) check(injector.release_all());
      },
  };
  std::vector<std::thread> threads;
  for (const auto& session : sessions) threads.emplace_back(session);
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(injector.release_all());

  EXPECT_EQ(failures.load(), 0);
  observer_->sync();
  EXPECT_EQ(observer_->keys_down(), std::vector<std::string>{});
  EXPECT_EQ(observer_->buttons_down(), 0u);
}

}  // namespace
