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

#include "support/log_output.h"

using namespace logging;
using std::chrono::steady_clock;

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_write();
    if (read_end >= 0) ::close(read_end);
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  // Shrinks the pipe to one page and fills it: the next write blocks until someone reads.
  void fill() const {
    ASSERT_GE(::fcntl(write_end, F_SETPIPE_SZ, 4096), 0);
    const int flags = ::fcntl(write_end, F_GETFL);
    ::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string junk(4096, '#');
    while (::write(write_end, junk.data(), junk.size()) > 0) {
    }
    ::fcntl(write_end, F_SETFL, flags);
  }
  // Reads until every writer has closed its end.
  std::string drain() const {
    std::string out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(read_end, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

LogFilter filter(std::string_view setting) {
  std::vector<std::string> complaints;
  return LogFilter::parse(setting, complaints);
}

LogOutput make_output(std::string_view setting, bool colour, int out_fd, int err_fd) {
  return LogOutput(filter(setting), colour, out_fd, err_fd);
}

// Long enough for any wait a passing run makes; a failing run ends with it instead of hanging.
steady_clock::time_point patience() { return steady_clock::now() + std::chrono::seconds(60); }

std::string without_junk(const std::string& text) {
  return text.substr(std::min(text.find_first_not_of('#'), text.size()));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));  // an unterminated tail shows up as a bad line
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace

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

// The process-wide output can be installed once per process: these run in child processes,
// each started afresh so that no output installed by an earlier test is inherited.
TEST(LoggingDeathTest, SecondInstallStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        init_logging("off");
        init_logging("off");
      },
      "Unable to install global subscriber");
}

TEST(LoggingDeathTest, InvalidPiecesAreReportedOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        init_logging("info,bogus=verbose,,");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "ignoring `bogus=verbose`: [^\n]+\n");
}

// The whole path of the process-wide output: NO_COLOR read at install, filter, standard output.
TEST(LoggingDeathTest, WritesFilteredLinesToStandardOutput) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Pipe out;
        ::dup2(out.write_end, STDOUT_FILENO);
        out.close_write();
        ::setenv("NO_COLOR", "1", 1);
        const bool before = enabled(Level::Error, targets::stub);
        emit(Level::Error, targets::stub, "before install");
        init_logging("quorvane_rc_stub=debug");
        ::unsetenv("NO_COLOR");  // read once, at install
        emit(Level::Debug, targets::desktop_injector, "kept", {{"down", true}});
        emit(Level::Error, targets::x11_clipboard, "library line, no directive matches");
        emit(Level::Trace, targets::stub, "below threshold");
        emit(Level::Info, targets::stub, "kept too", {{"text", Quoted{"a\"b"}}});
        const bool flushed = flush_logs(steady_clock::now() + std::chrono::seconds(60));
        ::close(STDOUT_FILENO);
        const std::string got = out.drain();
        const std::regex expected(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG kept down=true
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kept too text="a\\"b"
)");
        if (!flushed || before || !enabled(Level::Debug, targets::injector) ||
            enabled(Level::Error, targets::xdo_input) || !std::regex_match(got, expected)) {
          std::fprintf(stderr, "unexpected output: [%s]\n", got.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// std::exit (and so a return from main) waits for the queued lines while the stream takes them:
// the reader here starts only once the logging process is about to exit, with its pipe full and
// many lines queued behind it, more than the rest of an exit takes to write without waiting.
TEST(LoggingDeathTest, ExitWritesTheQueuedLines) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr int kLines = 2000;  // with their padding, within the queue's bounds: none is dropped
  EXPECT_EXIT(
      {
        std::fflush(stdout);  // nothing of the test runner's own for exit to write to the pipe
        Pipe out;
        Pipe exiting;
        out.fill();
        const pid_t child = ::fork();
        if (child == 0) {
          ::alarm(60);  // a logging process that cannot exit ends here, and the check fails
          ::dup2(out.write_end, STDOUT_FILENO);
          ::setenv("NO_COLOR", "1", 1);
          init_logging("info");
          const std::string padding(400, 'p');
          for (std::int64_t i = 0; i < kLines; ++i) {
            emit(Level::Info, targets::stub, "l", {{"i", i}, {"pad", Display{padding}}});
          }
          (void)!::write(exiting.write_end, "x", 1);
          std::exit(0);
        }
        out.close_write();
        exiting.close_write();
        char byte = 0;
        (void)!::read(exiting.read_end, &byte, 1);
        const std::string got = without_junk(out.drain());
        int status = -1;
        ::waitpid(child, &status, 0);
        std::string expected;
        for (int i = 0; i < kLines; ++i) {
          expected += "l i=" + std::to_string(i) + " pad=" + std::string(400, 'p') + "\n";
        }
        const std::regex time(R"((^|\n)\S+  INFO )");
        const std::string plain = std::regex_replace(got, time, "$1");
        if (byte != 'x' || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || plain != expected) {
          std::fprintf(stderr, "status %d, %zu of %zu bytes\n", status, plain.size(),
                       expected.size());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}

// A standard output nobody reads holds neither the threads that log nor the exit: std::exit
// gives the queued lines their bounded wait and ends the process. The alarm stands in for a
// user's patience; an emit that waits for the stream ends the process by SIGALRM instead.
TEST(LoggingDeathTest, AStandardOutputNobodyReadsHoldsNeitherLoggingNorExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::fflush(stdout);  // nothing of the test runner's own for exit to write to the pipe
        Pipe out;
        out.fill();
        ::dup2(out.write_end, STDOUT_FILENO);
        ::alarm(60);
        init_logging("info");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
          threads.emplace_back([t] {
            for (std::int64_t i = 0; i < 1000; ++i) {
              emit(Level::Info, targets::stub, "busy", {{"thread", std::int64_t{t}}, {"i", i}});
            }
          });
        }
        for (auto& t : threads) t.join();
        if (flush_logs(steady_clock::now() + std::chrono::milliseconds(10))) {
          std::fprintf(stderr, "flush said a full pipe took every line\n");
          std::_Exit(1);
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}
