#include "support/logging.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

}  // namespace

bool no_color_requested(const char* no_color) noexcept {
  return no_color != nullptr && no_color[0] != '\0';
}

void LogOutput::emit(Level level, std::string_view target, std::string_view message,
                     std::initializer_list<Field> fields) noexcept {
  if (!filter_.admits(level, target)) return;
  try {
    thread_local std::string line;  // reused: a written event allocates only while lines grow
    line.clear();
    append_line(line, read_clock(), level, message, fields, colour_);
    write_line(line);
  } catch (...) {
    // Out of memory while formatting: the event is lost, the caller carries on.
    write_all(err_fd_, "log output: an event was lost (out of memory while formatting it)\n");
  }
}

void LogOutput::write_line(std::string_view line) noexcept {
  std::lock_guard lock(write_mutex_);
  // A pipe or terminal may take a long line in pieces; the lock keeps other lines out of the gaps.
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

  // Lives for the rest of the process: events may be emitted up to the very end.
  auto* output = new LogOutput(std::move(filter), colour, STDOUT_FILENO, STDERR_FILENO);
  LogOutput* expected = nullptr;
  if (!g_output.compare_exchange_strong(expected, output, std::memory_order_acq_rel)) {
    delete output;
    write_all(STDERR_FILENO, "Unable to install global subscriber\n");
    std::abort();
  }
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

}  // namespace logging
