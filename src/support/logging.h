#pragma once
// The process-wide log output: one formatted line per event on standard output.
// init_logging() is called once by start-up; emit() may be called from any thread.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>

namespace logging {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

/// A value written as its text, unquoted (addresses, error messages, origins, the os word,
/// and values already in their debug text form such as KeyMods).
struct Display {
  std::string_view text;
};
/// A plain text value: written in double quotes with quotes, backslashes and controls escaped.
struct Quoted {
  std::string_view text;
};
/// Floats are written in the shortest form that reads back the same, with at least one decimal;
/// a float stays a float, so 0.1f is written 0.1 and not as the double it widens to.
using Value = std::variant<Display, Quoted, bool, std::int64_t, std::uint64_t, double, float>;

struct Field {
  std::string_view name;
  Value value;
};

/// Builds the filter from the --log setting and installs the output. Invalid directives are
/// reported on standard error as "ignoring `piece`: reason" and skipped; with no valid directive
/// left only ERROR events are written. Reads NO_COLOR once. Call exactly once, before any emit().
/// Registers an exit handler that gives the queued lines up to kExitFlushWait to be written, so
/// std::exit() and a return from main() lose no line a reading stream would take.
void init_logging(std::string_view setting);

/// The longest the exit handler waits for queued lines: a stream nobody reads costs the exit
/// this much, never more.
inline constexpr std::chrono::milliseconds kExitFlushWait{1000};

/// True when an event of this level and target would be written. Costs only the filter test;
/// callers that must format field values first ask this before doing so.
bool enabled(Level level, std::string_view target) noexcept;

/// Filters and formats one event and queues its line for the writer thread, which writes each
/// line whole, in order. Never fails, never throws, never waits for standard output: while the
/// stream takes nothing (a stopped reader, a full pipe) lines beyond the queue's bound are
/// dropped and their number written once the stream moves again.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {}) noexcept;

/// Waits until the lines queued so far are written, or until `deadline`. True when none is left
/// (also before init_logging()). For exits that skip the exit handlers (std::_Exit, _exit).
bool flush_logs(std::chrono::steady_clock::time_point deadline) noexcept;

}  // namespace logging

/// Log targets of the stub's own modules.
namespace targets {
inline constexpr std::string_view stub = "quorvane_rc_stub";
inline constexpr std::string_view injector = "quorvane_rc_stub::injector";
inline constexpr std::string_view desktop_injector = "quorvane_rc_stub::desktop_injector";
// The layers over X libraries log as libraries do, under their own module paths.
inline constexpr std::string_view xdo_input = "xdo_input";
inline constexpr std::string_view x11_clipboard = "x11_clipboard";
}  // namespace targets
