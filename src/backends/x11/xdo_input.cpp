#include "backends/x11/xdo_input.h"

#include <fmt/format.h>
#include <poll.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "backends/x11/x11_connection_failure.h"
#include "backends/x11/x11_error_handlers.h"
#include "backends/x11/x_connect_lock.h"
#include "backends/x11/xdo_input_layer.h"
#include "support/logging.h"

// Last, and alone in this file: <xdo.h> has no C++ guard and its Xlib macros (None, Bool,
// Status, True, False) break other headers.
extern "C" {
#include <X11/XKBlib.h>
#include <X11/extensions/Xrandr.h>
#include <xdo.h>
}

namespace x11 {

namespace {

constexpr auto kKeyDelayMicros =
    static_cast<useconds_t>(std::chrono::microseconds(kKeyDelay).count());

}  // namespace

void XdoFree::operator()(xdo* handle) const noexcept { xdo_free(handle); }

XdoInput::XdoInput(XdoHandle xdo, std::shared_ptr<ConnectionWatch> watch)
    : xdo_(std::move(xdo)), watch_(std::move(watch)) {
  // A layout change (setxkbmap, a per-window layout) reaches an XKB-aware client such as this
  // one as XKB events only, not as a core MappingNotify.
  int opcode = 0;
  int error_base = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (XkbQueryExtension(xdo_->xdpy, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
    constexpr unsigned long kChanges =
        XkbNewKeyboardNotifyMask | XkbMapNotifyMask | XkbControlsNotifyMask;
    XkbSelectEvents(xdo_->xdpy, XkbUseCoreKbd, kChanges, kChanges);
  } else {
    xkb_event_base_ = -1;
  }
  follow_screen_changes();
}

XdoInput::~XdoInput() {
  // Closing is the one sequence of key events the layer spaces itself.
  for (const PressedKey& held : pressed_) {
    if (auto released = send_key(held.keysym, false, held.keycode, kKeyDelayMicros); !released) {
      logging::emit(logging::Level::Warn, targets::xdo_input, "could not release a held key",
                    {{"keysym", std::uint64_t{held.keysym}},
                     {"error", logging::Display{released.error().message}}});
    }
  }
  for (const int keycode : pressed_codes_) {
    if (auto released = send_code(keycode, false, kKeyDelayMicros); !released) {
      logging::emit(logging::Level::Warn, targets::xdo_input, "could not release a held key",
                    {{"keycode", std::int64_t{keycode}},
                     {"error", logging::Display{released.error().message}}});
    }
  }
  if (text_ && !watch_->lost()) text_->unbind(true, mapping_);
  // Loans outlive their release by the key delay only; none is left unless a release failed.
  while (!loans_.all().empty()) give_back(loans_.all().front().first);
  if (!watch_->lost()) XSync(xdo_->xdpy, False);
  unwatch_connection(xdo_->xdpy);
  xdo_.reset();  // closes the display; the exit handler may still use watch_ until here
}

std::string XdoInput::failed_text(std::string_view what) {
  return fmt::format("simulating input failed: ({})", what);
}

Error XdoInput::lost(std::string_view what) {
  return Error{"the X display connection was lost"}.context(failed_text(what));
}

// Reads what the server has sent without waiting (one read that finds nothing, most times). A
// keyboard mapping or layout change makes the next lookup read the mapping again; a screen
// change drops the size kept. Every other event is dropped here rather than left to pile up.
void XdoInput::take_events() {
  if (watch_->lost()) return;
  // XFlush ends by reading and queueing everything that had arrived; after one, whether
  // anything came since the socket tells in one call, where Xlib's own look takes two. After
  // other calls Xlib may hold events it read while it waited for a reply.
  // (A closed connection reads as something to read: the drain then finds it closed.)
  if (flushed_last_ && XEventsQueued(xdo_->xdpy, QueuedAlready) == 0) {
    pollfd socket{ConnectionNumber(xdo_->xdpy), POLLIN, 0};
    if (::poll(&socket, 1, 0) == 0) return;
  }
  while (XEventsQueued(xdo_->xdpy, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(xdo_->xdpy, &event);
    if (text_) text_->note_event(&event);
    if (event.type == MappingNotify) {
      XRefreshKeyboardMapping(&event.xmapping);
      mapping_stale_ = true;
    } else if (xkb_event_base_ >= 0 && event.type == xkb_event_base_) {
      const int kind = reinterpret_cast<const XkbAnyEvent*>(&event)->xkb_type;
      if (kind == XkbNewKeyboardNotify || kind == XkbMapNotify) mapping_stale_ = true;
      // A keymap's number of layouts is one of its controls.
      layouts_.reset();
    } else if (event.type == ConfigureNotify ||
               (randr_event_base_ >= 0 && (event.type == randr_event_base_ + RRScreenChangeNotify ||
                                           event.type == randr_event_base_ + RRNotify))) {
      XRRUpdateConfiguration(&event);
      size_.reset();
    }
  }
}

// libxdo reports success for calls the server refused or never saw, so a call's outcome is
// read from the connection watch: a lost display, or a protocol error on one of the
// requests this call made (serials from `first` on). `sync` waits for the server to have
// handled them, which costs one round trip.
Result<void> XdoInput::settle(std::string_view what, int rc, unsigned long first, bool sync) {
  if (sync && !watch_->lost()) XSync(xdo_->xdpy, False);
  if (watch_->lost()) return fail(lost(what));
  std::optional<ProtocolError> ours;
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

std::string XdoInput::describe(const ProtocolError& error) const {
  char text[128] = {};
  XGetErrorText(xdo_->xdpy, error.error_code, text, sizeof text);
  return fmt::format("X protocol error: {} (request {}.{})", text, error.request_code,
                     error.minor_code);
}

}  // namespace x11

Result<std::unique_ptr<InputLayer>> open_xdo_input() {
  install_x_error_handlers();
  // The display is opened here rather than by xdo_new, which prints its own failure line.
  Display* display = nullptr;
  {
    std::lock_guard set_up(x_connect::lock());
    display = XOpenDisplay(nullptr);
  }
  x11::XdoHandle xdo{display != nullptr ? xdo_new_with_opened_display(display, nullptr, True)
                                        : nullptr};
  if (!xdo) {
    if (display != nullptr) XCloseDisplay(display);
    log_x11_connection_failure();
    return fail("no connection could be established: (no successful connection)");
  }
  // libxdo would otherwise write its own diagnostics to the output streams, outside the log.
  xdo->quiet = True;
  auto watch = x11::watch_connection(xdo->xdpy);
  return std::unique_ptr<InputLayer>(new x11::XdoInput(std::move(xdo), std::move(watch)));
}
