#include "main/backend_choice.h"

#include <string>
#include <utility>

#include "backends/backend_registry.h"
#include "support/logging.h"

using logging::Level;

namespace {

const Backend* first_row(std::span<const Backend> rows, BackendSession session) {
  for (const Backend& row : rows) {
    if (row.session == session) return &row;
  }
  return nullptr;
}

Result<ChosenInjector> dry_run(std::span<const Backend> rows) {
  const Backend* row = first_row(rows, BackendSession::None);
  if (row == nullptr) return fail("no dry-run backend");
  auto injector = row->open(BackendOpenRequest{});
  if (!injector) return fail(std::move(injector).error());
  return ChosenInjector{std::move(*injector), false};
}

// The X11 row: the session's own, or the stand-in on a Wayland session without an input backend.
Result<ChosenInjector> x11_or_dry_run(std::span<const Backend> rows, bool under_service_manager,
                                      KeyMode keys) {
  const Backend* x11 = first_row(rows, BackendSession::X11);
  auto desktop = x11 != nullptr ? x11->open(BackendOpenRequest{
                                      .keys = keys, .under_service_manager = under_service_manager})
                                : Result<std::shared_ptr<Injector>>(fail("no X11 backend"));
  // Under a service manager the row's error says what is missing; start-up exits with it.
  if (!desktop && under_service_manager) return fail(std::move(desktop).error());
  if (!desktop) {
    logging::emit(Level::Error, targets::stub,
                  "DesktopInjector init failed \u2014 falling back to dry-run",
                  {{"error", logging::Display{desktop.error().message}}});
    return dry_run(rows);
  }
  return ChosenInjector{std::move(*desktop), true};
}

}  // namespace

Result<ChosenInjector> choose_injector(std::span<const Backend> rows, bool dry_run_asked,
                                       bool under_service_manager, KeyMode keys) {
  if (dry_run_asked) {
    logging::emit(Level::Warn, targets::stub,
                  "--dry-run active: events will be logged, not injected");
    return dry_run(rows);
  }
  const ProbeEnvironment environment = read_probe_environment();
  if (!is_wayland_session(environment.xdg_session_type))
    return x11_or_dry_run(rows, under_service_manager, keys);

  const Backend* chosen = nullptr;
  bool answered = false;  // some compositor answered a row's probe
  std::string unreachable;
  for (const Backend& row : rows) {
    if (row.session != BackendSession::Wayland) continue;
    const BackendProbe probe = row.probe(environment, keys);
    if (probe.unreachable.empty()) {
      answered = true;
    } else if (unreachable.empty()) {
      unreachable = probe.unreachable;
    }
    // A row waiting for the user's consent serves too: its calls fail until it is given, and
    // the X11 stand-in would reach X11 windows only.
    if (probe.input || probe.needs_consent) {
      chosen = &row;
      break;
    }
  }
  if (chosen == nullptr) {
    if (!answered) {
      logging::emit(Level::Warn, targets::stub, "Wayland compositor not reachable",
                    {{"error", logging::Display{unreachable}}});
    } else {
      logging::emit(Level::Warn, targets::stub,
                    "the compositor offers no Wayland input backend \u2014 X11 input reaches X11 "
                    "windows only");
    }
    return x11_or_dry_run(rows, under_service_manager, keys);
  }
  BackendOpenRequest request{.keys = keys, .under_service_manager = under_service_manager};
  // Xwayland's CLIPBOARD, for a backend that brings no clipboard of its own.
  const Backend* x11 = first_row(rows, BackendSession::X11);
  if (x11 != nullptr && x11->clipboard && environment.display && !environment.display->empty()) {
    request.fallback_clipboard = x11->clipboard;
  }
  auto injector = chosen->open(request);
  if (!injector) {
    logging::emit(Level::Error, targets::stub,
                  "Wayland input backend init failed \u2014 falling back to X11",
                  {{"backend", logging::Quoted{chosen->name}},
                   {"error", logging::Display{injector.error().message}}});
    return x11_or_dry_run(rows, under_service_manager, keys);
  }
  return ChosenInjector{std::move(*injector), true};
}

Result<ChosenInjector> choose_injector(bool dry_run_asked, bool under_service_manager,
                                       KeyMode keys) {
  return choose_injector(backend_rows(), dry_run_asked, under_service_manager, keys);
}
