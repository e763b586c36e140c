#include "permissions/probe.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <semaphore>

#include "support/utf8.h"
#include "wlroots_injector/wayland_backends.h"
#include "x11_support/x11_connection_failure.h"
#include "x11_support/x_connect_lock.h"
#include "x11_support/xcb_handles.h"

namespace {

// An X server serves a fixed number of clients (Xvfb: 255). Without a bound, a burst of pages
// greeting at once would each open a connection and the late ones would be refused, reporting
// the display unreachable when it is not.
constexpr std::ptrdiff_t max_concurrent_probes = 16;
std::counting_semaphore<max_concurrent_probes> probe_slots{max_concurrent_probes};

class ProbeSlot {
 public:
  ProbeSlot() { probe_slots.acquire(); }
  ~ProbeSlot() { probe_slots.release(); }
  ProbeSlot(const ProbeSlot&) = delete;
  ProbeSlot& operator=(const ProbeSlot&) = delete;
};

std::optional<std::string_view> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

// A private xcb connection rather than Xlib or libxdo: xcb reports a dead or refusing server as a
// value, where Xlib ends the process and a libxdo handle on a just-dead server crashes.
bool display_accepts_synthetic_motion() {
  ProbeSlot slot;
  XcbConnection connection;
  {
    std::lock_guard set_up(x_connect::lock());
    connection.reset(xcb_connect(nullptr, nullptr));  // never null; DISPLAY names the server
  }
  if (xcb_connection_has_error(connection.get()) != 0) {
    log_x11_connection_failure();
    return false;
  }
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(connection.get(), &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) return false;
  // Relative motion by (0, 0): the pointer stays put. Root None means the screen the pointer is on.
  const xcb_void_cookie_t cookie =
      xcb_test_fake_input_checked(connection.get(), XCB_MOTION_NOTIFY, /*detail: relative*/ 1,
                                  XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  const XcbError error{xcb_request_check(connection.get(), cookie)};
  // xcb_request_check answers "no error" when the connection broke during the round trip.
  return error == nullptr && xcb_connection_has_error(connection.get()) == 0;
}

}  // namespace

bool is_wayland_session(std::optional<std::string_view> xdg_session_type) noexcept {
  constexpr std::string_view wayland = "wayland";
  if (!xdg_session_type || xdg_session_type->size() != wayland.size()) return false;
  for (std::size_t i = 0; i < wayland.size(); ++i) {
    char c = (*xdg_session_type)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != wayland[i]) return false;
  }
  return true;
}

ProbeEnvironment read_probe_environment() {
  return ProbeEnvironment{utf8_variable("XDG_SESSION_TYPE"), utf8_variable("DISPLAY")};
}

PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input,
                                    const std::function<WaylandProbe()>& inspect_wayland) {
  PermissionReport report;
  const bool display_set = environment.display && !environment.display->empty();
  if (is_wayland_session(environment.xdg_session_type)) {
    // x11_inject keeps its meaning: XTest under Xwayland reports success while Wayland windows
    // get nothing, so it is never counted as reaching the desktop.
    report.x11_inject = false;
    const WaylandProbe wayland = inspect_wayland();
    report.wayland_inject = wayland.input_backend.has_value();
    if (wayland.input_backend) report.wayland_backend = *wayland.input_backend;
    // The Wayland clipboard is used together with a Wayland input backend; without one, the
    // X11 injector through Xwayland brings its own clipboard, which needs DISPLAY.
    report.clipboard = display_set || (wayland.input_backend && wayland.clipboard);
  } else if (!display_set) {
    report.x11_inject = false;
  } else {
    report.x11_inject = display_accepts_input();
  }
  return report;
}

PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    const std::function<bool()>& display_accepts_input) {
  return decide_permissions(environment, display_accepts_input, [] { return WaylandProbe{}; });
}

PermissionReport probe_permissions() {
  return decide_permissions(read_probe_environment(), display_accepts_synthetic_motion, [] {
    const WaylandSessionOffer offer = inspect_wayland_session();
    return WaylandProbe{offer.input, offer.clipboard};
  });
}
