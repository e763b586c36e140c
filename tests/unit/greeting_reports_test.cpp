// The reports greetings carry: fresh while the desktop answers, the last one while it does not,
// and one probe for all the greetings that arrive while it runs.

#include "main/greeting_reports.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backends/dry_run/dry_run_injector.h"
#include "main/desktop_loop.h"

namespace net = boost::asio;
using namespace std::chrono_literals;

namespace {

// A probe that answers "probe N" for its Nth call, each call held until the test lets it go.
class ScriptedProbe {
 public:
  PermissionReport operator()() {
    std::unique_lock lock(mutex_);
    const int call = ++calls_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ >= call; });
    PermissionReport report;
    report.wayland_backend = "probe " + std::to_string(call);
    return report;
  }
  void release_one() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  bool wait_for_calls(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int released_ = 0;
};

class GreetingReportsTest : public ::testing::Test {
 protected:
  GreetingReportsTest()
      : desktop_(DesktopLoop::start(std::make_shared<DryRunInjector>(), false).value()),
        reports_(kPatience, [probe = probe_] { return (*probe)(); }),
        network_([this] {
          auto work = net::make_work_guard(context_);
          context_.run();
        }) {}
  ~GreetingReportsTest() override {
    for (int i = 0; i < 8; ++i) probe_->release_one();  // no probe left waiting
    desktop_->stop();
    context_.stop();
    network_.join();
  }

  // A greeting's report, asked on the network loop as sessions ask it.
  std::future<PermissionReport> greet() {
    return net::co_spawn(context_, reports_.next(*desktop_), net::use_future);
  }

  static constexpr auto kPatience = 50ms;
  std::shared_ptr<ScriptedProbe> probe_ = std::make_shared<ScriptedProbe>();
  std::shared_ptr<DesktopLoop> desktop_;
  net::io_context context_{1};
  GreetingReports reports_;
  std::thread network_;
};

TEST_F(GreetingReportsTest, TheFirstGreetingWaitsForItsProbeHoweverLongItTakes) {
  auto first = greet();
  ASSERT_TRUE(probe_->wait_for_calls(1));
  // Well past the patience, and still nothing to fall back on.
  EXPECT_EQ(first.wait_for(kPatience * 6), std::future_status::timeout);
  probe_->release_one();
  EXPECT_EQ(first.get().wayland_backend, "probe 1");
}

TEST_F(GreetingReportsTest, AStalledProbeGivesTheLastReportAndItsAnswerServesTheNextGreeting) {
  probe_->release_one();
  EXPECT_EQ(greet().get().wayland_backend, "probe 1");

  // The display stops answering: the greeting comes with what the last probe found.
  auto stalled = greet();
  ASSERT_TRUE(probe_->wait_for_calls(2));
  EXPECT_EQ(stalled.get().wayland_backend, "probe 1");

  // Once the stalled probe answers, the next greeting carries its answer or a fresher one.
  probe_->release_one();
  probe_->release_one();
  const std::string next = greet().get().wayland_backend;
  EXPECT_TRUE(next == "probe 2" || next == "probe 3") << next;
}

TEST_F(GreetingReportsTest, GreetingsWhileAProbeRunsShareIt) {
  std::vector<std::future<PermissionReport>> greetings;
  for (int i = 0; i < 5; ++i) greetings.push_back(greet());
  ASSERT_TRUE(probe_->wait_for_calls(1));
  probe_->release_one();
  for (auto& greeting : greetings) EXPECT_EQ(greeting.get().wayland_backend, "probe 1");
  EXPECT_EQ(probe_->calls(), 1);
}

}  // namespace
