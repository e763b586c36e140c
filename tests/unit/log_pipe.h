#pragma once
// A pipe to log into and read back, and the pieces of a log output the logging tests build.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_output.h"

namespace log_test {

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

inline logging::LogFilter filter(std::string_view setting) {
  std::vector<std::string> complaints;
  return logging::LogFilter::parse(setting, complaints);
}

inline logging::LogOutput make_output(std::string_view setting, bool colour, int out_fd,
                                      int err_fd) {
  return logging::LogOutput(filter(setting), colour, out_fd, err_fd);
}

// Long enough for any wait a passing run makes; a failing run ends with it instead of hanging.
inline std::chrono::steady_clock::time_point patience() {
  return std::chrono::steady_clock::now() + std::chrono::seconds(60);
}

inline std::string without_junk(const std::string& text) {
  return text.substr(std::min(text.find_first_not_of('#'), text.size()));
}

inline std::vector<std::string> lines_of(const std::string& text) {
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

}  // namespace log_test
