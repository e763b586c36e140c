#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_output.h"

using namespace logging;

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

LogOutput make_output(std::string_view setting, bool colour, int out_fd, int err_fd) {
  std::vector<std::string> complaints;
  return LogOutput(LogFilter::parse(setting, complaints), colour, out_fd, err_fd);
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
  auto output = make_output("info", false, out.write_end, err.write_end);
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
    ::close(full);
  }
  {
    // A reader that went away: the write fails with EPIPE once SIGPIPE is ignored, as the
    // stub does at start-up.
    Pipe gone;
    ::close(gone.read_end);
    gone.read_end = -1;
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    auto output = make_output("info", false, gone.write_end, err.write_end);
    output.emit(Level::Warn, targets::stub, "third", {});
    std::signal(SIGPIPE, previous);
  }
  err.close_write();
  const auto notices = lines_of(err.drain());
  ASSERT_EQ(notices.size(), 3u);
  for (const std::string& n : notices) {
    EXPECT_TRUE(n.starts_with("log output: a log line could not be written: ")) << n;
  }
  EXPECT_NE(notices[0].find("space"), std::string::npos) << notices[0];  // ENOSPC named
}

TEST(LogOutput, NoColorSetAndNotEmptyTurnsStylingOff) {
  EXPECT_FALSE(no_color_requested(nullptr));
  EXPECT_FALSE(no_color_requested(""));
  EXPECT_TRUE(no_color_requested("1"));
  EXPECT_TRUE(no_color_requested("0"));
}

// The process-wide output can be installed once per process: these run in child processes.
TEST(LoggingDeathTest, SecondInstallStopsTheProcess) {
  EXPECT_DEATH(
      {
        init_logging("off");
        init_logging("off");
      },
      "Unable to install global subscriber");
}

TEST(LoggingDeathTest, InvalidPiecesAreReportedOnStandardError) {
  EXPECT_EXIT(
      {
        init_logging("info,bogus=verbose,,");
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "ignoring `bogus=verbose`: [^\n]+\n");
}

// The whole path of the process-wide output: NO_COLOR read at install, filter, standard output.
TEST(LoggingDeathTest, WritesFilteredLinesToStandardOutput) {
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
        ::close(STDOUT_FILENO);
        const std::string got = out.drain();
        const std::regex expected(
            R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z DEBUG kept down=true
\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO kept too text="a\\"b"
)");
        if (before || !enabled(Level::Debug, targets::injector) ||
            enabled(Level::Error, targets::xdo_input) || !std::regex_match(got, expected)) {
          std::fprintf(stderr, "unexpected output: [%s]\n", got.c_str());
          std::_Exit(1);
        }
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
}
