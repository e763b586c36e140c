// The desktop loop over the held-input core and a scripted device: which calls wait for which,
// where a text lets others in, how a stop meets a desktop that hangs, where a dry run's calls
// are made, and the clipboard's own worker. The core's bookkeeping is core_injector_test.cpp's.

#include "main/desktop_loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "injector/core_injector.h"
#include "scripted_input.h"
#include "support/desktop_loop_driver.h"

namespace {

using scripted_input::eventually;
using scripted_input::Latch;
using scripted_input::left_down;
using scripted_input::MemoryClipboard;
using scripted_input::ScriptedDevice;
using testing_support::DesktopLoopDriver;
using V = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr KeyMods kNone{};
constexpr KeyMods kShift{.shift = true};

// A clipboard whose reads wait at a latch, as a slow clipboard owner makes them.
class HeldClipboard final : public ClipboardLayer {
 public:
  explicit HeldClipboard(std::shared_ptr<Latch> latch) : latch_(std::move(latch)) {}
  Result<void> set_text(std::string_view) override { return {}; }
  Result<std::string> get_text() override {
    latch_->block();
    return std::string("pasted");
  }

 private:
  std::shared_ptr<Latch> latch_;
};

// The core over a scripted device, each device call stamped with its time and thread.
struct Desktop {
  explicit Desktop(std::unique_ptr<ClipboardLayer> clipboard = std::make_unique<MemoryClipboard>())
      : injector(std::make_shared<CoreInjector>(std::make_unique<ScriptedDevice>(script),
                                                std::move(clipboard))) {
    script->during = [this](const std::string& call) {
      {
        std::lock_guard lock(mutex);
        stamps.push_back({call, Clock::now(), std::this_thread::get_id()});
      }
      if (call == hold_at) latch.block();
    };
  }
  struct Stamp {
    std::string call;
    Clock::time_point at;
    std::thread::id thread;
  };
  std::vector<Stamp> taken() {
    std::lock_guard lock(mutex);
    return stamps;
  }
  V calls() { return script->calls(); }

  std::shared_ptr<scripted_input::DeviceScript> script =
      std::make_shared<scripted_input::DeviceScript>();
  std::string hold_at;  // the device call that waits at `latch`; set before the first call
  Latch latch;
  std::mutex mutex;
  std::vector<Stamp> stamps;
  std::shared_ptr<CoreInjector> injector;
};

// Starts calls on a thread of the test's own, in the order they are given, as a session's loop
// hands them over; each result comes back as a future.
class Caller {
 public:
  Caller()
      : thread_([this] {
          auto work = boost::asio::make_work_guard(context_);
          context_.run();
        }) {}
  ~Caller() {
    context_.stop();
    thread_.join();
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future);
  }

 private:
  boost::asio::io_context context_{1};
  std::thread thread_;
};

Result<void> move_to_middle(Injector& injector) { return injector.mouse_move(0.5f, 0.5f); }

std::size_t index_of(const V& calls, const std::string& call) {
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == call) return i;
  }
  return calls.size();
}

// The key delay is a timer on the loop: a key sent within it waits, while another page's pointer
// input, handed over after the key, is made at once; the key goes out no sooner than the delay
// after the last key event.
TEST(DesktopLoop, AKeyWaitsOutTheKeyDelayWhileAnotherPagesPointerInputGoesOn) {
  Desktop desktop;
  desktop.script->key_delay = milliseconds(300);
  Caller caller;  // outlives the loop, which posts its answers there
  DesktopLoopDriver driver(desktop.injector);
  ASSERT_TRUE(driver.key(0x04, true, kNone));
  auto key = caller.spawn(driver.loop().key(0x05, true, kNone));
  auto move = caller.spawn(driver.loop().call(move_to_middle));
  auto press = caller.spawn(driver.loop().call([](Injector& injector) {
    return injector.mouse_button(PointerButton::Left, true, 0.5f, 0.5f);
  }));
  EXPECT_TRUE(move.get());
  EXPECT_TRUE(press.get());
  EXPECT_TRUE(key.get());
  EXPECT_EQ(desktop.calls(), (V{"key a down", "box", "move 1000 500", "box", "move 1000 500",
                                "button Left down", "key b down"}));
  const auto stamps = desktop.taken();
  EXPECT_GE(stamps.back().at - stamps.front().at, desktop.script->key_delay);
}

// Keys of several pages that wait for the delay go out in the order they reached the loop, each a
// delay after the one before: a key waiting is not overtaken by later ones, so pages that keep
// sending keys cannot hold another page's key back for good.
TEST(DesktopLoop, KeysWaitingForTheDelayGoOutInTheOrderTheyCame) {
  Desktop desktop;
  desktop.script->key_delay = milliseconds(20);
  Caller caller;  // outlives the loop, which posts its answers there
  DesktopLoopDriver driver(desktop.injector);
  ASSERT_TRUE(driver.key(0x04, true, kNone));
  std::vector<std::future<Result<void>>> keys;
  V expected{"key a down"};
  // One key of each of eight pages, b to i, each handed over after the one before.
  for (std::uint32_t usage = 0x05; usage <= 0x0C; ++usage) {
    keys.push_back(caller.spawn(driver.loop().key(usage, true, kNone)));
    expected.push_back(fmt::format("key {} down", char('a' + usage - 0x04)));
  }
  for (auto& key : keys) EXPECT_TRUE(key.get());
  EXPECT_EQ(desktop.calls(), expected);
  const auto stamps = desktop.taken();
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    EXPECT_GE(stamps[i].at - stamps[i - 1].at, desktop.script->key_delay);
  }
}

// Between two characters of a text, another page's key takes its turn; inside one (between the
// modifiers lifted, the character and the modifiers put back) nothing does.
TEST(DesktopLoop, AnotherPagesKeyLandsBetweenTwoCharactersOfATextNeverInsideOne) {
  Desktop desktop;
  DesktopLoopDriver driver(desktop.injector);
  ASSERT_TRUE(driver.key(0x06, true, kShift));  // the typing page holds Shift and c
  desktop.script->take_calls();
  bool sent = false;
  auto stamp = desktop.script->during;
  desktop.script->during = [&, stamp](const std::string& call) {
    stamp(call);
    if (call != "type a" || sent) return;
    sent = true;
    driver.loop().post([](Injector& injector) { EXPECT_TRUE(injector.key(0x07, true, kNone)); });
  };
  ASSERT_TRUE(driver.type_text(U"ab"));
  // The other page's key finds Shift down, as the records say: it lifts it and sends d.
  EXPECT_EQ(desktop.calls(), (V{"key Shift up", "type a", "key Shift down", "key Shift up",
                                "key d down", "type b"}));
}

// A release_all from another page that reaches the loop while a character is typed ends the text
// before its next character; the text itself returns success, and nothing is left down.
TEST(DesktopLoop, AReleaseAllFromAnotherPageStopsATextBeforeItsNextCharacter) {
  Desktop desktop;
  DesktopLoopDriver driver(desktop.injector);
  ASSERT_TRUE(driver.key(0xE1, true, kNone));  // the page holds ShiftLeft as a key
  bool released = false;
  auto stamp = desktop.script->during;
  desktop.script->during = [&, stamp](const std::string& call) {
    stamp(call);
    if (call != "type b" || released) return;
    released = true;
    driver.loop().post([](Injector& injector) { EXPECT_TRUE(injector.release_all()); });
  };
  const std::u32string text(100, U'b');
  ASSERT_TRUE(driver.type_text(text));
  const V calls = desktop.calls();
  EXPECT_EQ(calls, (V{"key 0xe1 down", "key 0xe1 up", "type b", "key 0xe1 down", "key 0xe1 up"}));
  EXPECT_EQ(left_down(calls), V{});
}

// A stop for a process about to end waits no longer than its deadline for a loop held by a
// device call that hangs, and says so; once the loop gets to it, presses fail and releases still
// go out. A loop that answers stops at once.
TEST(DesktopLoop, StopInputGivesUpByItsDeadlineWhileADeviceCallHangs) {
  for (const bool hangs : {true, false}) {
    SCOPED_TRACE(hangs ? "hangs" : "answers");
    Desktop desktop;
    desktop.hold_at = hangs ? "move 1000 500" : "";
    DesktopLoopDriver driver(desktop.injector);
    ASSERT_TRUE(driver.key(0x04, true, kShift));
    std::thread moving;
    if (hangs) {
      moving = std::thread([&] { EXPECT_TRUE(driver.mouse_move(0.5f, 0.5f)); });
      ASSERT_TRUE(desktop.latch.reached());
    }
    const auto asked = Clock::now();
    EXPECT_EQ(driver.loop().stop_input(milliseconds(200)), !hangs);
    if (hangs) {
      EXPECT_GE(Clock::now() - asked, milliseconds(200));
      // Nothing was released yet: the loop is still in the move.
      EXPECT_EQ(desktop.calls(), (V{"key Shift down", "key a down", "box", "move 1000 500"}));
      desktop.latch.open();
      moving.join();
    }
    // Queued behind the move, the stop is made before the calls that follow.
    const auto pressed = driver.key(0x05, true, kNone);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().message, "key() failed for HID 0x0005");
    EXPECT_FALSE(driver.mouse_button(PointerButton::Left, true, 0.5f, 0.5f));
    EXPECT_TRUE(driver.key(0x04, false, kNone));
    const V calls = desktop.calls();
    EXPECT_EQ(left_down(calls), V{}) << ::testing::PrintToString(calls);
    EXPECT_EQ(index_of(calls, "key b down"), calls.size());
  }
}

// A dry run's calls cost less than a hand-over: they are made in place, on the caller's thread,
// texts too; a loop that reaches the desktop makes them all on its one thread.
TEST(DesktopLoop, ADryRunMakesItsCallsOnTheCallersThread) {
  for (const bool reaches_desktop : {false, true}) {
    SCOPED_TRACE(reaches_desktop ? "desktop" : "dry run");
    Desktop desktop;
    auto loop = DesktopLoop::start(desktop.injector, reaches_desktop);
    ASSERT_TRUE(loop);
    std::set<std::thread::id> callers;
    // Driven through a loop of the test's own, as sessions drive it from theirs.
    boost::asio::io_context caller;
    auto calls = [](std::shared_ptr<DesktopLoop> desktop_loop,
                    std::set<std::thread::id>& seen) -> boost::asio::awaitable<void> {
      seen.insert(std::this_thread::get_id());
      auto move = [](Injector& injector) { return injector.mouse_move(0.5f, 0.5f); };
      EXPECT_TRUE(co_await desktop_loop->call(move));
      EXPECT_TRUE(co_await desktop_loop->key(0x04, true, kNone));
      EXPECT_TRUE(co_await desktop_loop->type_text(U"a", {}));
      auto release = [](Injector& injector) { return injector.release_all(); };
      EXPECT_TRUE(co_await desktop_loop->call(release));
      seen.insert(std::this_thread::get_id());
    };
    boost::asio::co_spawn(caller, calls(*loop, callers), boost::asio::detached);
    caller.run();
    (*loop)->stop();  // before `caller` goes: the loop may still be posting an answer to it
    ASSERT_EQ(callers.size(), 1u);
    std::set<std::thread::id> device_threads;
    for (const auto& stamp : desktop.taken()) device_threads.insert(stamp.thread);
    EXPECT_EQ(desktop.calls(), (V{"box", "move 1000 500", "key a down", "type a", "key a up"}));
    ASSERT_EQ(device_threads.size(), 1u);
    EXPECT_EQ(*device_threads.begin() == *callers.begin(), !reaches_desktop);
  }
}

// The clipboard's calls have a worker of their own: a read held by a slow clipboard owner holds
// back no input call, and is answered once the owner answers.
TEST(DesktopLoop, AClipboardReadThatHangsHoldsBackNoInput) {
  auto latch = std::make_shared<Latch>();
  Desktop desktop(std::make_unique<HeldClipboard>(latch));
  Caller caller;  // outlives the loop, which posts its answers there
  DesktopLoopDriver driver(desktop.injector);
  auto pasted = caller.spawn(driver.loop().clip_get_text());
  ASSERT_TRUE(latch->reached());
  auto key = caller.spawn(driver.loop().key(0x04, true, kShift));
  auto move = caller.spawn(driver.loop().call(move_to_middle));
  auto text = caller.spawn(driver.loop().type_text(U"b", {}));
  auto release =
      caller.spawn(driver.loop().call([](Injector& injector) { return injector.release_all(); }));
  // Input held behind the read would never be made: let the read go before failing.
  const bool made = release.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  latch->open();
  ASSERT_TRUE(made) << "input waited for the clipboard read";
  EXPECT_TRUE(key.get());
  EXPECT_TRUE(move.get());
  EXPECT_TRUE(text.get());
  EXPECT_TRUE(release.get());
  EXPECT_EQ(desktop.calls(),
            (V{"key Shift down", "key a down", "box", "move 1000 500", "key Shift up", "type b",
               "key Shift down", "key a up", "key Shift up"}));
  auto got = pasted.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "pasted");
}

}  // namespace
