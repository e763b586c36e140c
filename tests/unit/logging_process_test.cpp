// The process-wide log output: installed once, read from the environment, and what std::exit
// does with the lines still queued.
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
using log_test::Pipe;
using log_test::without_junk;
using std::chrono::steady_clock;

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
