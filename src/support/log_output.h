#pragma once
// The log output itself: filter, line format, and a bounded queue of whole lines that one writer
// thread drains into the stream. logging.cpp holds the process-wide one; tests build their own on
// pipes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/log_filter.h"
#include "support/logging.h"

namespace logging {

/// How much the queue holds while the stream is not taking lines. A line that would go over
/// either bound is dropped and counted.
struct QueueLimits {
  std::size_t lines = 2048;
  std::size_t bytes = std::size_t{1} << 20;  // one line longer than this still fits an empty queue
};

class LogOutput {
 public:
  /// Writes lines to `out_fd` and the notice about a failed write to `err_fd`; neither is owned,
  /// both must stay open until the output is destroyed. With `journal_priority`, each line
  /// starts with the journal's priority prefix ("<6>" for INFO) and carries no colour, whatever
  /// `colour` says. Starts the writer thread; without one (no thread to spare) emit() writes in
  /// the caller's thread instead.
  LogOutput(LogFilter filter, bool colour, int out_fd, int err_fd, bool journal_priority = false,
            QueueLimits limits = {});
  /// Waits until every queued line is written or has failed, then ends the writer: whoever
  /// destroys an output makes sure its stream takes the lines (or fails them).
  ~LogOutput();
  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  [[nodiscard]] bool enabled(Level level, std::string_view target) const noexcept {
    return filter_.admits(level, target);
  }
  /// Filters, formats the line with the current time and queues it; never waits for the stream.
  /// Lines are written in the order they were queued, each whole. A line that does not fit the
  /// queue is dropped and counted; one WARN line saying how many were dropped follows the last
  /// line queued before them, written when the writer has caught up or before the next line
  /// that fits, whichever comes first. A failed write loses its line and writes a one-line
  /// notice to `err_fd`.
  void emit(Level level, std::string_view target, std::string_view message,
            std::initializer_list<Field> fields) noexcept;

  /// Waits until every line queued before the call (and the count of dropped lines, if any is
  /// still untold and there is room for it) has been written or has failed, or until
  /// `deadline`, whichever comes first. True when nothing was left.
  bool flush(std::chrono::steady_clock::time_point deadline) noexcept;

 private:
  void enqueue(std::string_view line) noexcept;
  void queue_dropped_notice_locked();
  void format_line(std::string& out, Level level, std::string_view message,
                   std::initializer_list<Field> fields) const;
  void write_queued_lines() noexcept;
  void write_line(std::string_view line) noexcept;

  const LogFilter filter_;
  const bool colour_;
  const bool journal_priority_;
  const int out_fd_;
  const int err_fd_;
  const QueueLimits limits_;

  std::mutex mutex_;  // guards everything below, except a slot while the writer writes it
  std::condition_variable line_queued_;
  std::condition_variable line_finished_;
  // A ring of lines: [head_, head_ + count_) are queued. Slots keep their capacity, so a queued
  // line costs no allocation once lines of its length have been seen. One slot beyond
  // `limits_.lines` is kept for the dropped-lines notice.
  std::vector<std::string> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t queued_bytes_ = 0;
  std::uint64_t dropped_ = 0;  // not yet told
  std::uint64_t queued_total_ = 0;
  std::uint64_t finished_total_ = 0;
  bool stopping_ = false;
  std::thread writer_;  // last: starts once everything above is built
};

/// True when NO_COLOR asks for no styling: set and not empty.
bool no_color_requested(const char* no_color) noexcept;

/// True when `fd` is the stream the journal reads: JOURNAL_STREAM holds its device and inode
/// numbers as "DEV:INO". A child that inherited the variable but writes elsewhere gets false.
bool is_journal_stream(const char* journal_stream, int fd) noexcept;

}  // namespace logging
