#pragma once
// The log output itself: filter, line format and the locked single write per line.
// logging.cpp holds the process-wide one; tests build their own on pipes.

#include <mutex>

#include "support/log_filter.h"
#include "support/logging.h"

namespace logging {

class LogOutput {
 public:
  /// Writes lines to `out_fd` and the notice about a failed write to `err_fd`; neither is owned.
  /// With `journal_priority`, each line starts with the journal's priority prefix ("<6>" for
  /// INFO) and carries no colour, whatever `colour` says.
  LogOutput(LogFilter filter, bool colour, int out_fd, int err_fd, bool journal_priority = false)
      : filter_(std::move(filter)),
        colour_(colour && !journal_priority),
        journal_priority_(journal_priority),
        out_fd_(out_fd),
        err_fd_(err_fd) {}

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    return filter_.admits(level, target);
  }
  /// Filters, then formats the line with the current time and writes it with one write(2)
  /// under the lock. A failed write loses the line and writes a one-line notice to `err_fd`.
  void emit(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields) noexcept;

 private:
  void write_line(std::string_view line) noexcept;

  const LogFilter filter_;
  const bool colour_;
  const bool journal_priority_;
  const int out_fd_;
  const int err_fd_;
  std::mutex write_mutex_;
};

/// True when NO_COLOR asks for no styling: set and not empty.
bool no_color_requested(const char* no_color) noexcept;

/// True when `fd` is the stream the journal reads: JOURNAL_STREAM holds its device and inode
/// numbers as "DEV:INO". A child that inherited the variable but writes elsewhere gets false.
bool is_journal_stream(const char* journal_stream, int fd) noexcept;

}  // namespace logging
