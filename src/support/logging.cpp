#include "support/logging.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <system_error>

#include "support/log_line.h"
#include "support/log_output.h"
#include "support/write_all.h"

namespace logging {
namespace {

std::atomic<LogOutput*> g_output{nullptr};

std::optional<std::chrono::system_clock::time_point> read_clock() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) return std::nullopt;
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// The syslog priorities the journal reads from a "<N>" line prefix.
constexpr std::string_view kJournalPriority[] = {"<7>", "<7>", "<6>", "<4>", "<3>"};

}  // namespace

bool is_journal_stream(const char* journal_stream, int fd) noexcept {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  const char* end = text.data() + text.size();
  const auto [dev_end, dev_ec] = std::from_chars(text.data(), text.data() + colon, dev);
  const auto [ino_end, ino_ec] = std::from_chars(text.data() + colon + 1, end, ino);
  if (dev_ec != std::errc{} || dev_end != text.data() + colon || ino_ec != std::errc{} ||
      ino_end != end || colon + 1 == text.size()) {
    return false;
  }
  struct stat st = {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool no_color_requested(const char* no_color) noexcept {
  return no_color != nullptr && no_color[0] != '\0';
}

LogOutput::LogOutput(LogFilter filter, bool colour, int out_fd, int err_fd, bool journal_priority,
                     QueueLimits limits)
    : filter_(std::move(filter)),
      colour_(colour && !journal_priority),
      journal_priority_(journal_priority),
      out_fd_(out_fd),
      err_fd_(err_fd),
      limits_{std::max<std::size_t>(limits.lines, 1), limits.bytes},
      slots_(limits_.lines + 1) {
  // The writer takes no asynchronous signal: Ctrl-C belongs to the runtime's watch, and with
  // SIGPIPE blocked here a reader that went away fails the write with EPIPE instead of ending
  // the process, whatever the process-wide disposition. Faults still report.
  sigset_t blocked;
  ::sigfillset(&blocked);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP}) ::sigdelset(&blocked, fault);
  sigset_t previous;
  const bool masked = ::pthread_sigmask(SIG_SETMASK, &blocked, &previous) == 0;
  try {
    writer_ = std::thread([this] { write_queued_lines(); });
  } catch (const std::system_error&) {
    // No thread to spare: emit() writes in the caller's thread, as the output did before.
  }
  if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

LogOutput::~LogOutput() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  line_queued_.notify_one();
  writer_.join();
}

void LogOutput::format_line(std::string& out, Level level, std::string_view message,
                            std::initializer_list<Field> fields) const {
  if (journal_priority_) out += kJournalPriority[static_cast<std::size_t>(level)];
  append_line(out, read_clock(), level, message, fields, colour_);
}

void LogOutput::emit(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) noexcept {
  if (!filter_.admits(level, target)) return;
  thread_local std::string line;  // reused: formatting allocates only while lines grow
  try {
    line.clear();
    format_line(line, level, message, fields);
  } catch (...) {
    // Out of memory while formatting: the event is lost and told with the dropped ones.
    std::lock_guard lock(mutex_);
    ++dropped_;
    return;
  }
  enqueue(line);
}

void LogOutput::enqueue(std::string_view line) noexcept {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) {
    write_line(line);  // the lock keeps other lines out of a write taken in pieces
    return;
  }
  const bool fits =
      count_ < limits_.lines && (count_ == 0 || queued_bytes_ + line.size() <= limits_.bytes);
  if (!fits) {
    ++dropped_;
    return;
  }
  try {
    // The notice stands where the gap is: after the last line written before it.
    if (dropped_ > 0) queue_dropped_notice_locked();
    std::string& slot = slots_[(head_ + count_) % slots_.size()];
    slot.assign(line);
    ++count_;
    queued_bytes_ += slot.size();
    ++queued_total_;
  } catch (...) {
    ++dropped_;
    return;
  }
  lock.unlock();
  line_queued_.notify_one();
}

void LogOutput::queue_dropped_notice_locked() {
  // The notice may take the spare slot and go over the byte bound: it is short, and at most one
  // stands between two lines that fit.
  if (count_ >= slots_.size()) return;  // told with the next line that fits
  std::string& slot = slots_[(head_ + count_) % slots_.size()];
  slot.clear();
  format_line(slot, Level::Warn, "log output fell behind and dropped lines",
              {{"dropped", dropped_}});
  ++count_;
  queued_bytes_ += slot.size();
  ++queued_total_;
  dropped_ = 0;
}

void LogOutput::write_queued_lines() noexcept {
  // A slot kept this large after a long line would hold memory for good; most lines are shorter.
  constexpr std::size_t kKeptSlotCapacity = 1024;
  std::unique_lock lock(mutex_);
  for (;;) {
    line_queued_.wait(lock, [this] { return count_ > 0 || stopping_; });
    if (count_ == 0) return;
    // Producers fill only the slots after the queued ones, so the head slot is the writer's
    // alone until head_ moves past it; the stream is written without the lock.
    std::string& line = slots_[head_];
    lock.unlock();
    write_line(line);
    const std::size_t size = line.size();
    if (line.capacity() > kKeptSlotCapacity) std::string().swap(line);
    lock.lock();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    queued_bytes_ -= size;
    ++finished_total_;
    if (count_ == 0 && dropped_ > 0) {
      // Caught up after a gap: tell it now, not only when the next line comes.
      try {
        queue_dropped_notice_locked();
      } catch (...) {
        // Out of memory for the notice: the next line that fits tells it.
      }
    }
    line_finished_.notify_all();
  }
}

bool LogOutput::flush(std::chrono::steady_clock::time_point deadline) noexcept {
  std::unique_lock lock(mutex_);
  if (!writer_.joinable()) return true;  // every line was written by its caller
  if (dropped_ > 0) {
    try {
      queue_dropped_notice_locked();
      line_queued_.notify_one();
    } catch (...) {
      // Out of memory for the notice: the count stays untold.
    }
  }
  const std::uint64_t target = queued_total_;
  return line_finished_.wait_until(lock, deadline, [&] { return finished_total_ >= target; });
}

void LogOutput::write_line(std::string_view line) noexcept {
  // A pipe or terminal may take a long line in pieces; only one thread writes, so no other line
  // lands in the gaps.
  while (!line.empty()) {
    const ssize_t n = ::write(out_fd_, line.data(), line.size());
    if (n > 0) {
      line.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    const int error = n < 0 ? errno : EIO;
    char notice[256];
    const auto written = fmt::format_to_n(notice, sizeof notice - 1,
                                          "log output: a log line could not be written: {}",
                                          std::generic_category().message(error));
    std::size_t size = std::min(written.size, sizeof notice - 1);
    notice[size++] = '\n';
    write_all(err_fd_, std::string_view(notice, size));
    return;
  }
}

void init_logging(std::string_view setting) {
  std::vector<std::string> complaints;
  LogFilter filter = LogFilter::parse(setting, complaints);
  for (const std::string& complaint : complaints) write_all(STDERR_FILENO, complaint + "\n");
  const bool colour = !no_color_requested(std::getenv("NO_COLOR"));
  const bool journal = is_journal_stream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO);

  // Lives for the rest of the process: events may be emitted up to the very end.
  auto* output = new LogOutput(std::move(filter), colour, STDOUT_FILENO, STDERR_FILENO, journal);
  LogOutput* expected = nullptr;
  if (!g_output.compare_exchange_strong(expected, output, std::memory_order_acq_rel)) {
    delete output;
    write_all(STDERR_FILENO, "Unable to install global subscriber\n");
    std::abort();
  }
  // Lines still queued when the process exits are written if the stream takes them in time.
  std::atexit([] { (void)flush_logs(std::chrono::steady_clock::now() + kExitFlushWait); });
}

bool enabled(Level level, std::string_view target) noexcept {
  const LogOutput* output = g_output.load(std::memory_order_acquire);
  return output != nullptr && output->enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) noexcept {
  if (LogOutput* output = g_output.load(std::memory_order_acquire)) {
    output->emit(level, target, message, fields);
  }
}

bool flush_logs(std::chrono::steady_clock::time_point deadline) noexcept {
  LogOutput* output = g_output.load(std::memory_order_acquire);
  return output == nullptr || output->flush(deadline);
}

}  // namespace logging
