#pragma once
// Xlib's default handlers end the process on a protocol error or a lost connection. These
// replacements record what happened on the connection it happened to and return, so a dead
// display turns into failed calls instead of an exit.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct _XDisplay;  // Xlib's Display; <X11/Xlib.h> stays in the .cpp files that talk to X

/// Replaces Xlib's default error handlers, which end the process, with ones that log and return.
/// Call once before the first Xlib connection (later calls do nothing): the X11 row's
/// process_setup, which the registry runs before any row is probed or opened.
void install_x_error_handlers();

namespace x11 {

/// One protocol error as Xlib reported it.
struct ProtocolError {
  unsigned long serial;
  unsigned char error_code;
  unsigned char request_code;
  unsigned char minor_code;
};

/// What the handlers learnt about one connection. Shared between its owner and the handlers.
class ConnectionWatch {
 public:
  /// True once Xlib reported the connection broken; it never becomes false again.
  [[nodiscard]] bool lost() const noexcept { return lost_.load(std::memory_order_acquire); }
  void mark_lost() noexcept { lost_.store(true, std::memory_order_release); }
  /// Keeps the error for take_errors(); beyond a small backlog further errors are dropped.
  void record(const ProtocolError& error) noexcept;
  /// The errors recorded since the last call, oldest first.
  std::vector<ProtocolError> take_errors();

 private:
  std::atomic<bool> lost_{false};
  std::mutex mutex_;
  std::vector<ProtocolError> errors_;
};

/// Starts recording errors of `display` and makes a lost connection return to the caller
/// instead of exiting (per-connection exit handler). Call right after the display is opened.
std::shared_ptr<ConnectionWatch> watch_connection(_XDisplay* display);
/// Stops looking up `display` by address. Call before closing it; keep the watch alive until
/// the display is closed, since the exit handler still points at it.
void unwatch_connection(_XDisplay* display) noexcept;

}  // namespace x11
