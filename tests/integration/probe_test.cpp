#include "permissions/probe.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/backend_registry.h"
#include "permissions/permission_report.h"
#include "support/scoped_env.h"
#include "support/xvfb.h"

using namespace std::chrono_literals;
using testing_support::Xvfb;

namespace {

using testing_support::ScopedEnv;

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};

// The probe reads DISPLAY itself, so each test points it at its own server for the call.
class ProbeAgainstXvfb : public ::testing::Test {
 protected:
  Xvfb xvfb_;
  ScopedEnv display_{"DISPLAY", xvfb_.display().c_str()};
  ScopedEnv session_{"XDG_SESSION_TYPE", nullptr};
};

std::pair<int, int> pointer_position(xcb_connection_t* c, xcb_window_t root) {
  std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply{
      xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr), &std::free};
  if (!reply) return {-1, -1};
  return {reply->root_x, reply->root_y};
}

}  // namespace

TEST_F(ProbeAgainstXvfb, ReachableDisplayPassesWithoutMovingThePointer) {
  std::unique_ptr<xcb_connection_t, XcbDisconnect> c{xcb_connect(xvfb_.display().c_str(), nullptr)};
  ASSERT_EQ(xcb_connection_has_error(c.get()), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c.get())).data->root;
  xcb_warp_pointer(c.get(), XCB_NONE, root, 0, 0, 0, 0, 321, 123);
  ASSERT_EQ(pointer_position(c.get(), root), std::make_pair(321, 123));

  const PermissionReport report = probe_permissions(backend_rows());
  EXPECT_EQ(report.x11_inject, std::optional<bool>(true));
  EXPECT_EQ(
      to_json(report),
      R"({"accessibility":null,"input_monitoring":null,"x11_inject":true,"windows_input":null,"os":"linux"})");
  EXPECT_EQ(pointer_position(c.get(), root), std::make_pair(321, 123));
}

TEST_F(ProbeAgainstXvfb, WaylandSessionFailsEvenWithAReachableDisplay) {
  for (const char* session : {"wayland", "WayLand"}) {
    ScopedEnv wayland("XDG_SESSION_TYPE", session);
    EXPECT_EQ(probe_permissions(backend_rows()).x11_inject, std::optional<bool>(false)) << session;
  }
  ScopedEnv x11("XDG_SESSION_TYPE", "x11");
  EXPECT_EQ(probe_permissions(backend_rows()).x11_inject, std::optional<bool>(true));
}

TEST_F(ProbeAgainstXvfb, KilledServerFailsAndTheProcessLives) {
  ASSERT_EQ(probe_permissions(backend_rows()).x11_inject, std::optional<bool>(true));
  xvfb_.kill();
  EXPECT_EQ(probe_permissions(backend_rows()).x11_inject, std::optional<bool>(false));
  EXPECT_EQ(probe_permissions(backend_rows()).x11_inject, std::optional<bool>(false));
}

TEST_F(ProbeAgainstXvfb, ServerDeathDuringProbesEndsThemAsFailed) {
  constexpr int kThreads = 8;
  std::atomic<bool> killed{false};
  std::atomic<int> passed_after_kill{0};
  std::mutex mutex;
  std::condition_variable probed;
  int probes = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      int failures_after_kill = 0;
      while (failures_after_kill < 5 && std::chrono::steady_clock::now() < deadline) {
        const bool was_killed = killed.load();
        const bool passed = probe_permissions(backend_rows()).x11_inject.value_or(false);
        {
          std::lock_guard lock(mutex);
          ++probes;
        }
        probed.notify_all();
        if (was_killed) {
          if (passed) ++passed_after_kill;
          ++failures_after_kill;
        }
      }
    });
  }
  // The server dies while probes are under way: every thread has been through a few.
  int before_kill = 0;
  {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(probed.wait_for(lock, 20s, [&] { return probes >= kThreads * 3; }));
    before_kill = probes;
  }
  xvfb_.kill();
  killed = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passed_after_kill.load(), 0);
  EXPECT_GE(probes - before_kill, kThreads * 5);
}

TEST_F(ProbeAgainstXvfb, ManyConcurrentProbesAllPass) {
  // More probes at once than the server has client slots.
  constexpr int threads_count = 300;
  std::latch start(threads_count);
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_count; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (probe_permissions(backend_rows()).x11_inject == std::optional<bool>(true)) ++passed;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(passed.load(), threads_count);
}

TEST(Probe, DisplayThatDoesNotExistFails) {
  int number = 4000;
  while (access(fmt::format("/tmp/.X11-unix/X{}", number).c_str(), F_OK) == 0) ++number;
  const std::string display = fmt::format(":{}", number);
  ScopedEnv display_env("DISPLAY", display.c_str());
  ScopedEnv session("XDG_SESSION_TYPE", "x11");
  EXPECT_EQ(probe_permissions(backend_rows()).x11_inject, std::optional<bool>(false));
}
