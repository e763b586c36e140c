#include "desktop_injector/xdo_input.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop_injector/x11_error_handlers.h"
#include "support/logging.h"
#include "support/x_connect_lock.h"

// Last, and alone in this file: <xdo.h> has no C++ guard and its Xlib macros (None, Bool,
// Status, True, False) break other headers.
extern "C" {
#include <xdo.h>
}

namespace {

constexpr useconds_t kKeyDelayMicros = 12000;

std::string failed_text(std::string_view what) {
  return fmt::format("simulating input failed: ({})", what);
}

class XdoInput final : public InputLayer {
 public:
  XdoInput(xdo_t* xdo, std::shared_ptr<x11::ConnectionWatch> watch)
      : xdo_(xdo), watch_(std::move(watch)) {}

  XdoInput(const XdoInput&) = delete;
  XdoInput& operator=(const XdoInput&) = delete;

  ~XdoInput() override {
    for (const KeyTarget target : pressed_) {
      if (auto released = send_key(target, false); !released) {
        logging::emit(logging::Level::Warn, targets::xdo_input, "could not release a held key",
                      {{"keysym", std::uint64_t{target.keysym_value()}},
                       {"error", logging::Display{released.error().message}}});
      }
    }
    x11::unwatch_connection(xdo_->xdpy);
    xdo_free(xdo_);  // closes the display; the exit handler may still use watch_ until here
  }

  Result<DisplaySize> main_display_size() override {
    constexpr std::string_view what = "unable to get the main display";
    if (watch_->lost()) return fail(lost(what));
    const unsigned long first = NextRequest(xdo_->xdpy);
    unsigned width = 0;
    unsigned height = 0;
    const int rc = xdo_get_viewport_dimensions(xdo_, &width, &height, 0);
    // No sync needed: the size query waits for its replies, so its errors are in already.
    if (auto settled = settle(what, rc, first, false); !settled) return fail(settled.error());
    return DisplaySize{width, height};
  }

  Result<void> move_to(int x, int y) override {
    constexpr std::string_view what = "unable to move the mouse";
    if (watch_->lost()) return fail(lost(what));
    const unsigned long first = NextRequest(xdo_->xdpy);
    const int rc = xdo_move_mouse(xdo_, x, y, 0);
    // Moves are the hot path: no round trip of our own. An error of this request surfaces at
    // the next reply (normally the next size query) and is logged there as a late error.
    return settle(what, rc, first, false);
  }

  Result<void> button(int button, bool down) override {
    constexpr std::string_view what = "unable to enter mouse button";
    if (watch_->lost()) return fail(lost(what));
    const unsigned long first = NextRequest(xdo_->xdpy);
    const int rc = down ? xdo_mouse_down(xdo_, CURRENTWINDOW, button)
                        : xdo_mouse_up(xdo_, CURRENTWINDOW, button);
    return settle(what, rc, first, true);
  }

  Result<void> click(int button) override {
    constexpr std::string_view what = "unable to enter mouse button";
    if (watch_->lost()) return fail(lost(what));
    const unsigned long first = NextRequest(xdo_->xdpy);
    const int rc = xdo_click_window(xdo_, CURRENTWINDOW, button);
    return settle(what, rc, first, true);
  }

  Result<void> key(KeyTarget target, bool down) override {
    if (auto sent = send_key(target, down); !sent) return sent;
    if (down) {
      pressed_.push_back(target);
    } else {
      std::erase(pressed_, target);
    }
    return {};
  }

 private:
  static Error lost(std::string_view what) {
    return Error{"the X display connection was lost"}.context(failed_text(what));
  }

  Result<void> send_key(KeyTarget target, bool down) {
    constexpr std::string_view what = "unable to enter key";
    // Only names from Xlib's own table: libxdo answers an unknown name with success and a line
    // on stderr.
    const char* name = XKeysymToString(target.keysym_value());
    if (name == nullptr) {
      return fail("you tried to simulate invalid input: (the keysym does not have a name)");
    }
    if (watch_->lost()) return fail(lost(what));
    const unsigned long first = NextRequest(xdo_->xdpy);
    const int rc = down ? xdo_send_keysequence_window_down(xdo_, CURRENTWINDOW, name, key_delay_)
                        : xdo_send_keysequence_window_up(xdo_, CURRENTWINDOW, name, key_delay_);
    return settle(what, rc, first, true);
  }

  // libxdo reports success for calls the server refused or never saw, so a call's outcome is
  // read from the connection watch: a lost display, or a protocol error on one of the
  // requests this call made (serials from `first` on). `sync` waits for the server to have
  // handled them, which costs one round trip.
  Result<void> settle(std::string_view what, int rc, unsigned long first, bool sync) {
    if (sync && !watch_->lost()) XSync(xdo_->xdpy, False);
    if (watch_->lost()) return fail(lost(what));
    std::optional<x11::ProtocolError> ours;
    for (const auto& error : watch_->take_errors()) {
      if (error.serial >= first) {
        if (!ours) ours = error;
      } else {
        logging::emit(logging::Level::Warn, targets::xdo_input,
                      "X protocol error on an earlier request",
                      {{"error", logging::Display{describe(error)}}});
      }
    }
    if (ours) return fail(Error{describe(*ours)}.context(failed_text(what)));
    if (rc != XDO_SUCCESS) return fail(failed_text(what));
    return {};
  }

  std::string describe(const x11::ProtocolError& error) const {
    char text[128] = {};
    XGetErrorText(xdo_->xdpy, error.error_code, text, sizeof text);
    return fmt::format("X protocol error: {} (request {}.{})", text, error.request_code,
                       error.minor_code);
  }

  xdo_t* xdo_;
  std::shared_ptr<x11::ConnectionWatch> watch_;
  useconds_t key_delay_ = kKeyDelayMicros;
  std::vector<KeyTarget> pressed_;
};

}  // namespace

Result<std::unique_ptr<InputLayer>> open_xdo_input() {
  install_x_error_handlers();
  xdo_t* xdo = nullptr;
  {
    std::lock_guard set_up(x_connect::lock());
    xdo = xdo_new(nullptr);
  }
  if (xdo == nullptr) {
    logging::emit(logging::Level::Warn, targets::xdo_input,
                  "failed to establish x11 connection: no connection could be established: "
                  "(establishing a connection to the display name was unsuccessful)");
    logging::emit(logging::Level::Error, targets::xdo_input, "no successful connection");
    return fail("no connection could be established: (no successful connection)");
  }
  auto watch = x11::watch_connection(xdo->xdpy);
  return std::unique_ptr<InputLayer>(new XdoInput(xdo, std::move(watch)));
}

bool run_bare_xdo_moves(int moves) {
  xdo_t* xdo = nullptr;
  {
    std::lock_guard set_up(x_connect::lock());
    xdo = xdo_new(nullptr);
  }
  if (xdo == nullptr) return false;
  for (int i = 0; i < moves; ++i) {
    unsigned width = 0;
    unsigned height = 0;
    xdo_get_viewport_dimensions(xdo, &width, &height, 0);
    xdo_move_mouse(xdo, static_cast<int>(i % std::max(width, 1u)),
                   static_cast<int>(i % std::max(height, 1u)), 0);
  }
  xdo_free(xdo);
  return true;
}
