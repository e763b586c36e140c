#include "permissions/probe.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <memory>
#include <semaphore>

#include "support/logging.h"
#include "wlroots_injector/wayland_backends.h"

namespace {

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using XcbError = std::unique_ptr<xcb_generic_error_t, FreeDeleter>;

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

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

std::optional<std::string_view> utf8_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string_view(value);
}

void log_connection_failure() {
  logging::emit(logging::Level::Warn, targets::xdo_input,
                "failed to establish x11 connection: no connection could be established: "
                "(establishing a connection to the display name was unsuccessful)");
  logging::emit(logging::Level::Error, targets::xdo_input, "no successful connection");
}

// A private xcb connection rather than Xlib or libxdo: xcb reports a dead or refusing server as a
// value, where Xlib ends the process and a libxdo handle on a just-dead server crashes.
bool display_accepts_synthetic_motion() {
  ProbeSlot slot;
  XcbConnection connection{xcb_connect(nullptr, nullptr)};  // never null; DISPLAY names the server
  if (xcb_connection_has_error(connection.get()) != 0) {
    log_connection_failure();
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
