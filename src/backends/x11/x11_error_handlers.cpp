#include "backends/x11/x11_error_handlers.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "support/logging.h"

namespace x11 {
namespace {

constexpr std::size_t kErrorBacklog = 64;

// Handlers get only the Display pointer, so the watches are found by address. Never hold this
// lock across an Xlib call: handlers run inside Xlib calls and take it.
std::mutex registry_mutex;
std::vector<std::pair<Display*, std::shared_ptr<ConnectionWatch>>>& registry() {
  static std::vector<std::pair<Display*, std::shared_ptr<ConnectionWatch>>> watches;
  return watches;
}

std::shared_ptr<ConnectionWatch> find_watch(Display* display) {
  std::lock_guard lock(registry_mutex);
  for (const auto& [d, watch] : registry()) {
    if (d == display) return watch;
  }
  return nullptr;
}

// Runs inside Xlib with the error taken off the wire: no Xlib calls on this display from here.
int on_protocol_error(Display* display, XErrorEvent* event) {
  const ProtocolError error{event->serial, event->error_code, event->request_code,
                            event->minor_code};
  if (auto watch = find_watch(display)) {
    watch->record(error);
  } else {
    logging::emit(logging::Level::Warn, targets::xdo_input,
                  "X protocol error on an unwatched connection",
                  {{"error_code", std::int64_t{error.error_code}},
                   {"request_code", std::int64_t{error.request_code}},
                   {"minor_code", std::int64_t{error.minor_code}}});
  }
  return 0;
}

// Process-wide. Returning is allowed since libX11 1.8 provided the connection's exit handler
// returns too; without one the default exit handler still ends the process afterwards.
int on_io_error(Display* display) {
  if (auto watch = find_watch(display)) watch->mark_lost();
  logging::emit(logging::Level::Warn, targets::xdo_input, "X display connection lost");
  return 0;
}

void on_io_error_exit(Display* /*display*/, void* user_data) {
  static_cast<ConnectionWatch*>(user_data)->mark_lost();
}

}  // namespace

void ConnectionWatch::record(const ProtocolError& error) noexcept {
  std::lock_guard lock(mutex_);
  if (errors_.size() >= kErrorBacklog) return;
  try {
    errors_.push_back(error);
  } catch (...) {
    // Out of memory inside an Xlib callback: losing the record is better than unwinding Xlib.
  }
}

std::vector<ProtocolError> ConnectionWatch::take_errors() {
  std::lock_guard lock(mutex_);
  return std::exchange(errors_, {});
}

std::shared_ptr<ConnectionWatch> watch_connection(_XDisplay* display) {
  auto watch = std::make_shared<ConnectionWatch>();
  {
    std::lock_guard lock(registry_mutex);
    registry().emplace_back(display, watch);
  }
  XSetIOErrorExitHandler(display, on_io_error_exit, watch.get());
  return watch;
}

void unwatch_connection(_XDisplay* display) noexcept {
  std::lock_guard lock(registry_mutex);
  auto& watches = registry();
  std::erase_if(watches, [&](const auto& entry) { return entry.first == display; });
}

}  // namespace x11

void install_x_error_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    XSetErrorHandler(x11::on_protocol_error);
    XSetIOErrorHandler(x11::on_io_error);
  });
}
