#include "main/backend_choice.h"

#include <fmt/format.h>
#include <xcb/xcb.h>

#include <string>
#include <string_view>
#include <utility>

#include "desktop_injector/desktop_injector.h"
#include "desktop_injector/x11_clipboard.h"
#include "injector/dry_run_injector.h"
#include "permissions/probe.h"
#include "support/logging.h"
#include "wlroots_injector/wayland_backends.h"

using logging::Level;

namespace {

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

Result<ChosenInjector> desktop_or_dry_run(bool under_service_manager,
                                          const ProbeEnvironment& environment, KeyMode keys) {
  const bool display_set = environment.display && !environment.display->empty();
  // Without DISPLAY the outcome is known: the library's own attempt would only add noise.
  if (under_service_manager && !display_set) {
    return fail(
        "DISPLAY is not set (systemctl --user import-environment DISPLAY makes it known to the "
        "user manager)");
  }
  if (under_service_manager) {
    if (const int refused = display_refusal(*environment.display)) {
      return fail(fmt::format("the display {} refused the connection (xcb connection error {})",
                              *environment.display, refused));
    }
  }
  auto desktop = make_desktop_injector(keys);
  if (!desktop && under_service_manager) {
    return fail(fmt::format("the display {} cannot be opened ({})", *environment.display,
                            innermost(desktop.error()).message));
  }
  if (!desktop) {
    logging::emit(Level::Error, targets::stub,
                  "DesktopInjector init failed \u2014 falling back to dry-run",
                  {{"error", logging::Display{desktop.error().message}}});
    return ChosenInjector{std::make_shared<DryRunInjector>(), false};
  }
  return ChosenInjector{std::move(*desktop), true};
}

// data-control first: it needs no focus and reaches Wayland and X11 windows alike. Xwayland's
// CLIPBOARD is bridged to the Wayland selection by the compositor, so it is the next best.
std::unique_ptr<ClipboardLayer> choose_clipboard(
    const std::shared_ptr<WaylandConnection>& connection, const ProbeEnvironment& environment) {
  if (offers_wayland_clipboard(*connection)) {
    auto clipboard = open_wayland_clipboard(connection);
    if (clipboard) {
      logging::emit(Level::Info, targets::stub, "clipboard backend chosen",
                    {{"backend", logging::Quoted{"wayland data-control"}}});
      return std::move(*clipboard);
    }
    logging::emit(Level::Warn, targets::stub, "Wayland clipboard init failed",
                  {{"error", logging::Display{clipboard.error().message}}});
  }
  if (environment.display && !environment.display->empty()) {
    auto clipboard = X11Clipboard::open();
    if (clipboard) {
      logging::emit(Level::Info, targets::stub, "clipboard backend chosen",
                    {{"backend", logging::Quoted{"x11 (Xwayland)"}}});
      return std::make_unique<X11Clipboard>(std::move(*clipboard));
    }
    logging::emit(Level::Warn, targets::stub, "X11 clipboard init failed",
                  {{"error", logging::Display{clipboard.error().message}}});
  }
  logging::emit(Level::Warn, targets::stub, "no clipboard backend on this Wayland session");
  return nullptr;
}

}  // namespace

Result<ChosenInjector> choose_injector(bool dry_run, bool under_service_manager, KeyMode keys) {
  if (dry_run) {
    logging::emit(Level::Warn, targets::stub,
                  "--dry-run active: events will be logged, not injected");
    return ChosenInjector{std::make_shared<DryRunInjector>(), false};
  }
  const ProbeEnvironment environment = read_probe_environment();
  if (!is_wayland_session(environment.xdg_session_type))
    return desktop_or_dry_run(under_service_manager, environment, keys);

  auto connection = WaylandConnection::open();
  if (!connection) {
    logging::emit(Level::Warn, targets::stub, "Wayland compositor not reachable",
                  {{"error", logging::Display{connection.error().message}}});
    return desktop_or_dry_run(under_service_manager, environment, keys);
  }
  const WaylandInputBackend* backend = offered_input_backend(**connection);
  if (backend == nullptr) {
    logging::emit(Level::Warn, targets::stub,
                  "the compositor offers no Wayland input backend \u2014 X11 input reaches X11 "
                  "windows only");
    return desktop_or_dry_run(under_service_manager, environment, keys);
  }
  auto injector = backend->make(*connection, choose_clipboard(*connection, environment), keys);
  if (!injector) {
    logging::emit(Level::Error, targets::stub,
                  "Wayland input backend init failed \u2014 falling back to X11",
                  {{"backend", logging::Quoted{backend->name}},
                   {"error", logging::Display{injector.error().message}}});
    return desktop_or_dry_run(under_service_manager, environment, keys);
  }
  return ChosenInjector{std::move(*injector), true};
}
