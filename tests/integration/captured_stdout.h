#pragma once
// Reading this process's own log lines: what it writes to standard output while a test runs, and
// how often a line occurs in it.

#include <stdio.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>

#include "support/logging.h"

namespace captured_output {

/// Collects what the process writes to standard output (where log lines go) while it lives.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(dup(1)) {
    std::fflush(stdout);
    (void)logging::flush_logs(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    dup2(fileno(file_), 1);
  }
  ~CapturedStdout() {
    restore();
    std::fclose(file_);
  }
  /// Waits until what was written so far contains `needle`; false at the deadline.
  bool wait_for(const std::string& needle, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      std::fflush(stdout);
      std::string so_far;
      char buffer[4096];
      ssize_t n = 0;
      // pread leaves the offset that fd 1 shares with the file alone.
      while ((n = pread(fileno(file_), buffer, sizeof buffer, static_cast<off_t>(so_far.size()))) >
             0) {
        so_far.append(buffer, static_cast<std::size_t>(n));
      }
      if (so_far.find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    // Log lines are written by the log's own thread: let it finish the queued ones here.
    (void)logging::flush_logs(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

inline std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace captured_output
