// The log output's queue and writer: whole lines from many threads, the filter, a stream that
// fails, fills or sticks, and the count of the lines dropped meanwhile.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log_pipe.h"
#include "support/log_output.h"

using namespace logging;
using log_test::filter;
using log_test::lines_of;
using log_test::make_output;
using log_test::patience;
using log_test::Pipe;
using log_test::without_junk;
using std::chrono::steady_clock;

TEST(LogOutput, ConcurrentEventsStayWholeLines) {
  Pipe out;
  Pipe err;
  // A queue that holds every line: this test is about whole lines and their order, not drops.
  LogOutput output(filter("info"), false, out.write_end, err.write_end, false,
                   QueueLimits{.lines = 4096, .bytes = std::size_t{64} << 20});
  std::string collected;
  std::thread reader([&] { collected = out.drain(); });

  // Lines longer than a pipe's atomic write size, so a write may be taken in pieces.
  constexpr int kThreads = 6;
  constexpr int kEach = 300;
  const std::string padding(9000, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        output.emit(
            Level::Info, targets::stub, "incoming connection",
            {{"thread", std::int64_t{t}}, {"i", std::int64_t{i}}, {"pad", Display{padding}}});
        output.emit(Level::Debug, targets::injector, "dropped", {});
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_TRUE(output.flush(patience()));
  out.close_write();
  reader.join();

  const std::regex shape(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO incoming connection thread=(\d) i=(\d+) pad=p{9000})");
  std::vector<int> next(kThreads, 0);
  const auto lines = lines_of(collected);
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEach});
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, shape)) << l.substr(0, 120);
    // Each thread's lines come out in the order it emitted them.
    const int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);
  }
  err.close_write();
  EXPECT_EQ(err.drain(), "");
}

TEST(LogOutput, FiltersBeforeWriting) {
  Pipe out;
  Pipe err;
  auto output =
      make_output("warn,quorvane_rc_stub::injector=debug", false, out.write_end, err.write_end);
  EXPECT_TRUE(output.enabled(Level::Debug, targets::injector));
  EXPECT_FALSE(output.enabled(Level::Info, targets::stub));
  output.emit(Level::Info, targets::stub, "incoming connection", {});
  output.emit(Level::Debug, targets::injector, "mouse_move", {{"x", 0.5f}});
  output.emit(Level::Debug, targets::xdo_input, "library detail", {});
  output.emit(Level::Warn, targets::xdo_input, "library warning", {});
  ASSERT_TRUE(output.flush(patience()));
  out.close_write();
  const auto lines = lines_of(out.drain());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" DEBUG mouse_move x=0.5")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  WARN library warning")) << lines[1];
}

TEST(LogOutput, FailedWriteLosesTheLineWithANotice) {
  Pipe err;
  {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    auto output = make_output("info", false, full, err.write_end);
    output.emit(Level::Info, targets::stub, "first", {});
    output.emit(Level::Error, targets::stub, "second", {});
    ASSERT_TRUE(output.flush(patience()));
    ::close(full);
  }
  {
    // A reader that went away: the write fails with EPIPE, and SIGPIPE (left at its default
    // here, which would end the test binary) does not reach the process.
    Pipe gone;
    ::close(gone.read_end);
    gone.read_end = -1;
    auto output = make_output("info", false, gone.write_end, err.write_end);
    output.emit(Level::Warn, targets::stub, "third", {});
    ASSERT_TRUE(output.flush(patience()));
  }
  err.close_write();
  const auto notices = lines_of(err.drain());
  ASSERT_EQ(notices.size(), 3u);
  for (const std::string& n : notices) {
    EXPECT_TRUE(n.starts_with("log output: a log line could not be written: ")) << n;
  }
  EXPECT_NE(notices[0].find("space"), std::string::npos) << notices[0];  // ENOSPC named
}

// With the stream full, the queue's bounds decide which lines wait and which are dropped; once
// the stream moves, the count of the dropped ones comes out where they would have been, as a
// line of the stream's own kind (journal prefix included).
TEST(LogOutput, LinesOverTheBoundAreDroppedAndCountedOnceTheStreamMoves) {
  const struct {
    const char* name;
    QueueLimits limits;
    bool journal;
    const char* expected;
  } cases[] = {
      {"line bound",
       {.lines = 2, .bytes = 1 << 20},
       false,
       "T  INFO line i=1\nT  INFO line i=2\n"
       "T  WARN log output fell behind and dropped lines dropped=3\nT  INFO line i=6\n"},
      // Each line is about 45 bytes: the second goes over 60, and so do the others while the
      // first waits.
      {"byte bound, journal",
       {.lines = 100, .bytes = 60},
       true,
       "<6>T  INFO line i=1\n"
       "<4>T  WARN log output fell behind and dropped lines dropped=4\n<6>T  INFO line i=6\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe out;
    Pipe err;
    out.fill();
    LogOutput output(filter("info"), false, out.write_end, err.write_end, c.journal, c.limits);
    auto emitted = std::async(std::launch::async, [&] {
      for (std::int64_t i = 1; i <= 5; ++i) {
        output.emit(Level::Info, targets::stub, "line", {{"i", i}});
      }
    });
    EXPECT_EQ(emitted.wait_until(patience()), std::future_status::ready) << "an emit waited";
    std::string collected;
    std::thread reader([&] { collected = out.drain(); });
    emitted.wait();
    ASSERT_TRUE(output.flush(patience()));  // caught up: the count is told, line 6 fits
    output.emit(Level::Info, targets::stub, "line", {{"i", std::int64_t{6}}});
    ASSERT_TRUE(output.flush(patience()));
    out.close_write();
    reader.join();
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    EXPECT_EQ(std::regex_replace(without_junk(collected), time, "T"), c.expected);
  }
}

// Many threads log into a pipe nobody reads: every emit returns; once the pipe is read, each
// line comes out whole and in its thread's order, and the dropped count accounts for the rest.
TEST(LogOutput, EveryEmitReturnsWhileNobodyReads) {
  Pipe out;
  Pipe err;
  out.fill();
  LogOutput output(filter("info"), false, out.write_end, err.write_end, false,
                   QueueLimits{.lines = 64, .bytes = 1 << 20});
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  const std::string padding(200, 'p');
  std::vector<std::future<void>> emitted;
  for (int t = 0; t < kThreads; ++t) {
    emitted.push_back(std::async(std::launch::async, [&, t] {
      for (int i = 0; i < kEach; ++i) {
        output.emit(
            Level::Info, targets::stub, "busy",
            {{"thread", std::int64_t{t}}, {"i", std::int64_t{i}}, {"pad", Display{padding}}});
      }
    }));
  }
  bool all_returned = true;
  const auto deadline = patience();
  for (auto& e : emitted) all_returned &= e.wait_until(deadline) == std::future_status::ready;
  EXPECT_TRUE(all_returned) << "an emit waited for the stream";

  std::string collected;
  std::thread reader([&] { collected = out.drain(); });
  for (auto& e : emitted) e.wait();  // released by the reader if they were stuck
  ASSERT_TRUE(output.flush(patience()));
  out.close_write();
  reader.join();

  const std::regex event(R"(\S+  INFO busy thread=(\d) i=(\d+) pad=p{200})");
  const std::regex notice(R"(\S+  WARN log output fell behind and dropped lines dropped=(\d+))");
  std::vector<int> next(kThreads, 0);
  long written = 0;
  long dropped = 0;
  for (const std::string& l : lines_of(without_junk(collected))) {
    std::smatch m;
    if (std::regex_match(l, m, notice)) {
      dropped += std::stol(m[1]);
      continue;
    }
    ASSERT_TRUE(std::regex_match(l, m, event)) << l;
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_GE(i, next[t]) << l;  // gaps where lines were dropped, never a step back
    next[t] = i + 1;
    ++written;
  }
  EXPECT_GT(dropped, 0);
  EXPECT_EQ(written + dropped, kThreads * kEach);
}

// The Ctrl-C path logs, releases and exits: neither its line nor the wait for the log may hold
// it while the stream is stuck. Its line is still written once the stream moves.
TEST(LogOutput, AStuckStreamHoldsNeitherTheEmitterNorAFlushPastItsDeadline) {
  Pipe out;
  Pipe err;
  out.fill();
  auto output = make_output("info", false, out.write_end, err.write_end);
  auto ctrl_c = std::async(std::launch::async, [&] {
    output.emit(Level::Info, targets::stub, "queued before", {});
    output.emit(Level::Info, targets::stub, "ctrl-c received, releasing any stuck buttons", {});
    return output.flush(steady_clock::now() + std::chrono::milliseconds(20));
  });
  const bool returned = ctrl_c.wait_until(patience()) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the Ctrl-C path waited for the stream";

  std::string collected;
  std::thread reader([&] { collected = out.drain(); });
  EXPECT_FALSE(ctrl_c.get()) << "nothing was read, yet the flush said all was written";
  ASSERT_TRUE(output.flush(patience()));
  out.close_write();
  reader.join();
  const auto lines = lines_of(without_junk(collected));
  ASSERT_EQ(lines.size(), 2u) << collected;
  EXPECT_TRUE(lines[1].ends_with("  INFO ctrl-c received, releasing any stuck buttons"))
      << lines[1];
}

TEST(LogOutput, NoColorSetAndNotEmptyTurnsStylingOff) {
  EXPECT_FALSE(no_color_requested(nullptr));
  EXPECT_FALSE(no_color_requested(""));
  EXPECT_TRUE(no_color_requested("1"));
  EXPECT_TRUE(no_color_requested("0"));
}
