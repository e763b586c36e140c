#include <string_view>

#include "backends/x11/xdo_input_layer.h"

// Last, and alone in this file: <xdo.h> has no C++ guard and its Xlib macros (None, Bool,
// Status, True, False) break other headers.
extern "C" {
#include <X11/extensions/Xrandr.h>
#include <xdo.h>
}

namespace x11 {

// The query is libxdo's own (Xinerama's first screen, else the root window), so that a point
// lands on the pixel it always did; only how often it is asked changed. It costs two round
// trips, so its answer is kept until the server announces a change that could alter it.
Result<DisplaySize> XdoInput::main_display_size() {
  constexpr std::string_view what = "unable to get the main display";
  if (watch_->lost()) return fail(lost(what));
  take_events();  // may find the connection closed
  if (watch_->lost()) return fail(lost(what));
  if (size_) return *size_;
  flushed_last_ = false;
  const unsigned long first = NextRequest(xdo_->xdpy);
  unsigned width = 0;
  unsigned height = 0;
  const int rc = xdo_get_viewport_dimensions(xdo_.get(), &width, &height, 0);
  // No sync needed: the size query waits for its replies, so its errors are in already.
  if (auto settled = settle(what, rc, first, false); !settled) return fail(settled.error());
  // A change announced while the query ran is in the queue and drops this answer next time.
  if (screen_changes_followed_) size_ = DisplaySize{width, height};
  return DisplaySize{width, height};
}

Result<void> XdoInput::move_to(int x, int y) {
  constexpr std::string_view what = "unable to move the mouse";
  if (watch_->lost()) return fail(lost(what));
  const unsigned long first = NextRequest(xdo_->xdpy);
  const int rc = xdo_move_mouse(xdo_.get(), x, y, 0);
  flushed_last_ = true;  // libxdo flushes the move
  // Moves are the hot path: no round trip of our own. An error of this request surfaces when
  // a later call reads from the server and is logged there as a late error.
  return settle(what, rc, first, false);
}

Result<void> XdoInput::button(int button, bool down) {
  constexpr std::string_view what = "unable to enter mouse button";
  if (watch_->lost()) return fail(lost(what));
  flushed_last_ = false;
  const unsigned long first = NextRequest(xdo_->xdpy);
  const int rc = down ? xdo_mouse_down(xdo_.get(), CURRENTWINDOW, button)
                      : xdo_mouse_up(xdo_.get(), CURRENTWINDOW, button);
  return settle(what, rc, first, true);
}

Result<void> XdoInput::click(int button) {
  constexpr std::string_view what = "unable to enter mouse button";
  if (watch_->lost()) return fail(lost(what));
  flushed_last_ = false;
  const unsigned long first = NextRequest(xdo_->xdpy);
  const int rc = xdo_click_window(xdo_.get(), CURRENTWINDOW, button);
  return settle(what, rc, first, true);
}

// Screens, monitors and the root window's size change with RandR requests (or a monitor set
// by hand), and the server announces each: a screen change, a CRTC or output change, or a
// ConfigureNotify of the root window (all that a monitor set or deleted sends). Without RandR
// 1.2 the size is asked every time.
void XdoInput::follow_screen_changes() {
  int error_base = 0;
  int major = 0;
  int minor = 0;
  if (!XRRQueryExtension(xdo_->xdpy, &randr_event_base_, &error_base) ||
      !XRRQueryVersion(xdo_->xdpy, &major, &minor) || major < 1 || (major == 1 && minor < 2)) {
    randr_event_base_ = -1;
    return;
  }
  const Window root = DefaultRootWindow(xdo_->xdpy);
  XRRSelectInput(xdo_->xdpy, root,
                 RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  XSelectInput(xdo_->xdpy, root, StructureNotifyMask);
  screen_changes_followed_ = true;
}

}  // namespace x11
