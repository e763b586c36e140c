#include "main/backend_choice.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "desktop_injector/desktop_injector.h"
#include "desktop_injector/x11_clipboard.h"
#include "injector/dry_run_injector.h"
#include "permissions/probe.h"
#include "support/logging.h"
#include "wlroots_injector/wayland_backends.h"

using logging::Level;

namespace {

ChosenInjector desktop_or_dry_run(bool under_service_manager) {
  auto desktop = make_desktop_injector();
  if (!desktop && under_service_manager) {
    logging::emit(Level::Error, targets::stub,
                  "DesktopInjector init failed under the service manager \u2014 exiting so that it "
                  "tries again (is DISPLAY imported into the user manager?)",
                  {{"error", logging::Display{desktop.error().message}},
                   {"status", std::int64_t{kExitNoDisplayUnderService}}});
    std::exit(kExitNoDisplayUnderService);
  }
  if (!desktop) {
    logging::emit(Level::Error, targets::stub,
                  "DesktopInjector init failed \u2014 falling back to dry-run",
                  {{"error", logging::Display{desktop.error().message}}});
    return {std::make_shared<DryRunInjector>(), false};
  }
  return {std::move(*desktop), true};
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

ChosenInjector choose_injector(bool dry_run, bool under_service_manager) {
  if (dry_run) {
    logging::emit(Level::Warn, targets::stub,
                  "--dry-run active: events will be logged, not injected");
    return {std::make_shared<DryRunInjector>(), false};
  }
  const ProbeEnvironment environment = read_probe_environment();
  if (!is_wayland_session(environment.xdg_session_type))
    return desktop_or_dry_run(under_service_manager);

  auto connection = WaylandConnection::open();
  if (!connection) {
    logging::emit(Level::Warn, targets::stub, "Wayland compositor not reachable",
                  {{"error", logging::Display{connection.error().message}}});
    return desktop_or_dry_run(under_service_manager);
  }
  const WaylandInputBackend* backend = offered_input_backend(**connection);
  if (backend == nullptr) {
    logging::emit(Level::Warn, targets::stub,
                  "the compositor offers no Wayland input backend \u2014 X11 input reaches X11 "
                  "windows only");
    return desktop_or_dry_run(under_service_manager);
  }
  auto injector = backend->make(*connection, choose_clipboard(*connection, environment));
  if (!injector) {
    logging::emit(Level::Error, targets::stub,
                  "Wayland input backend init failed \u2014 falling back to X11",
                  {{"backend", logging::Quoted{backend->name}},
                   {"error", logging::Display{injector.error().message}}});
    return desktop_or_dry_run(under_service_manager);
  }
  return {std::move(*injector), true};
}
