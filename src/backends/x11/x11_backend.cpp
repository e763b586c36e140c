#include "backends/x11/x11_backend.h"

#include <fmt/format.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <mutex>
#include <semaphore>
#include <string>

#include "backends/x11/desktop_injector.h"
#include "backends/x11/evdev_keycodes.h"
#include "backends/x11/x11_clipboard.h"
#include "backends/x11/x11_connection_failure.h"
#include "backends/x11/x11_error_handlers.h"
#include "backends/x11/x_connect_lock.h"
#include "backends/x11/xcb_handles.h"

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

std::optional<bool> display_has_evdev_keycodes() {
  auto name = x11_keycodes_name();
  if (!name) return std::nullopt;
  return names_evdev_keycodes(*name);
}

// Asked through xcb, which neither prints nor logs: a service waiting for its display writes one
// line per attempt. 0 when the display takes the connection, else xcb's connection error.
int display_refusal(std::string_view display) {
  const std::string name(display);
  xcb_connection_t* connection = xcb_connect(name.c_str(), nullptr);  // never null
  const int error = xcb_connection_has_error(connection);
  xcb_disconnect(connection);
  return error;
}

const Error& innermost(const Error& error) { return error.cause ? innermost(*error.cause) : error; }

Result<std::shared_ptr<Injector>> open_x11(const BackendOpenRequest& request) {
  if (!request.under_service_manager) return make_desktop_injector(request.keys);
  const ProbeEnvironment environment = read_probe_environment();
  // Without DISPLAY the outcome is known: the library's own attempt would only add noise.
  if (!environment.display || environment.display->empty()) {
    return fail(
        "DISPLAY is not set (systemctl --user import-environment DISPLAY makes it known to the "
        "user manager)");
  }
  if (const int refused = display_refusal(*environment.display)) {
    return fail(fmt::format("the display {} refused the connection (xcb connection error {})",
                            *environment.display, refused));
  }
  auto desktop = make_desktop_injector(request.keys);
  if (!desktop) {
    return fail(fmt::format("the display {} cannot be opened ({})", *environment.display,
                            innermost(desktop.error()).message));
  }
  return desktop;
}

Result<std::unique_ptr<ClipboardLayer>> open_clipboard() {
  auto clipboard = X11Clipboard::open();
  if (!clipboard) return fail(std::move(clipboard).error());
  return std::unique_ptr<ClipboardLayer>(std::make_unique<X11Clipboard>(std::move(*clipboard)));
}

}  // namespace

BackendProbe probe_x11(const ProbeEnvironment& environment, KeyMode asked,
                       const std::function<bool()>& display_accepts_input,
                       const std::function<std::optional<bool>()>& evdev_keycodes) {
  BackendProbe probe;
  probe.keys = asked;
  const bool display_set = environment.display && !environment.display->empty();
  // XTest under Xwayland reports success while Wayland windows get nothing: on a Wayland session
  // this row only stands in, and the display is never asked whether input reaches it.
  probe.applies = display_set && !is_wayland_session(environment.xdg_session_type);
  if (!display_set) return probe;  // no display: nothing is typed in either key mode
  if (probe.applies) probe.input = display_accepts_input();
  probe.clipboard = "x11";
  if (asked == KeyMode::Physical) {
    // The physical mode needs evdev keycodes (keycode = evdev + 8); elsewhere the default holds.
    const std::optional<bool> evdev = evdev_keycodes();
    if (evdev == false) probe.keys = KeyMode::Us;
  }
  return probe;
}

Backend x11_backend() {
  return Backend{.name = "x11",
                 .session = BackendSession::X11,
                 .process_setup = install_x_error_handlers,
                 .probe =
                     [](const ProbeEnvironment& environment, KeyMode asked) {
                       return probe_x11(environment, asked, display_accepts_synthetic_motion,
                                        display_has_evdev_keycodes);
                     },
                 .open = open_x11,
                 .clipboard = open_clipboard};
}
