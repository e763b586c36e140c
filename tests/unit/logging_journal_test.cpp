// Under the journal each line starts with its priority and carries no colour; the rest of the
// line is what a terminal gets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/log_output.h"

using namespace logging;

namespace {

struct PipeFds {
  int fds[2] = {-1, -1};
  PipeFds() {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~PipeFds() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  std::string read_all() {
    ::close(fds[1]);
    fds[1] = -1;
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

std::string stream_id(int fd) {
  struct stat st = {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error("fstat failed");
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string emit_all_levels(bool colour, bool journal) {
  PipeFds out;
  PipeFds err;
  std::vector<std::string> complaints;
  LogOutput output(LogFilter::parse("trace", complaints), colour, out.fds[1], err.fds[1], journal);
  output.emit(Level::Trace, targets::stub, "t", {});
  output.emit(Level::Debug, targets::stub, "d", {});
  output.emit(Level::Info, targets::stub, "quorvane-rc-stub listening (localhost only)",
              {{"addr", Display{"127.0.0.1:8765"}}});
  output.emit(Level::Warn, targets::stub, "w", {{"text", Quoted{"a \"b\""}}});
  output.emit(Level::Error, targets::stub, "e", {});
  EXPECT_TRUE(output.flush(std::chrono::steady_clock::now() + std::chrono::seconds(60)));
  return out.read_all();
}

}  // namespace

TEST(JournalLines, CarryThePriorityAndNoColourTheRestUnchanged) {
  const std::string journal = emit_all_levels(/*colour=*/true, /*journal=*/true);
  EXPECT_EQ(journal.find('\x1b'), std::string::npos) << journal;
  const std::regex expected(
      "<7>(\\S+) TRACE t\n"
      "<7>\\S+ DEBUG d\n"
      "<6>\\S+  INFO quorvane-rc-stub listening \\(localhost only\\) addr=127.0.0.1:8765\n"
      "<4>\\S+  WARN w text=\"a \\\\\"b\\\\\"\"\n"
      "<3>\\S+ ERROR e\n");
  EXPECT_TRUE(std::regex_match(journal, expected)) << journal;

  // Strip the prefixes and timestamps: the plain lines a terminal with NO_COLOR gets remain.
  const std::regex prefix_and_time("(^|\n)<\\d>\\S+");
  const std::regex time("(^|\n)\\S+");
  EXPECT_EQ(std::regex_replace(journal, prefix_and_time, "$1T"),
            std::regex_replace(emit_all_levels(false, false), time, "$1T"));
}

TEST(JournalLines, TerminalLinesAreUntouched) {
  const std::string terminal = emit_all_levels(/*colour=*/true, /*journal=*/false);
  EXPECT_EQ(terminal.find('<'), std::string::npos);
  EXPECT_NE(terminal.find(" \x1b[32mINFO"), std::string::npos) << terminal;
}

TEST(JournalStream, MatchesOnlyTheStreamItNames) {
  PipeFds named;
  PipeFds other;
  const std::string id = stream_id(named.fds[1]);
  EXPECT_TRUE(is_journal_stream(id.c_str(), named.fds[1]));
  // A child that inherited the variable but writes to a pipe of its own is not under the journal.
  EXPECT_FALSE(is_journal_stream(id.c_str(), other.fds[1]));
  EXPECT_FALSE(is_journal_stream(nullptr, named.fds[1]));
  EXPECT_FALSE(is_journal_stream(id.c_str(), 987654));  // not open
  const auto colon = id.find(':');
  for (const std::string& bad :
       {std::string(""), std::string(":"), id.substr(0, colon + 1), id.substr(colon), id + "x",
        "x" + id, id + ":1", id.substr(0, colon)}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_journal_stream(bad.c_str(), named.fds[1]));
  }
}
