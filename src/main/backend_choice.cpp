#include "main/backend_choice.h"

#include <string>
#include <utility>

#include "backends/backend_registry.h"
#include "injector/backend_plan.h"
#include "support/logging.h"

using logging::Level;

namespace {

// Why no Wayland row serves a Wayland session: worth a line before the X11 row stands in.
void log_no_wayland_row(const BackendPlan& plan) {
  if (!plan.compositor_answered) {
    logging::emit(Level::Warn, targets::stub, "Wayland compositor not reachable",
                  {{"error", logging::Display{plan.unreachable}}});
  } else {
    logging::emit(Level::Warn, targets::stub,
                  "the compositor offers no Wayland input backend \u2014 X11 input reaches X11 "
                  "windows only");
  }
}

// Why the row that could not be opened gives way to the next one.
void log_falling_back(const Backend& row, const Error& error) {
  if (row.session == BackendSession::Wayland) {
    logging::emit(
        Level::Error, targets::stub, "Wayland input backend init failed \u2014 falling back to X11",
        {{"backend", logging::Quoted{row.name}}, {"error", logging::Display{error.message}}});
  } else {
    logging::emit(Level::Error, targets::stub,
                  "DesktopInjector init failed \u2014 falling back to dry-run",
                  {{"error", logging::Display{error.message}}});
  }
}

}  // namespace

Result<ChosenInjector> choose_injector(std::span<const Backend> rows, bool dry_run_asked,
                                       bool under_service_manager, KeyMode keys) {
  if (dry_run_asked) {
    logging::emit(Level::Warn, targets::stub,
                  "--dry-run active: events will be logged, not injected");
  }
  const PlanSetting setting{.environment = read_probe_environment(),
                            .dry_run = dry_run_asked,
                            .under_service_manager = under_service_manager,
                            .keys = keys};
  const BackendPlan plan = plan_backends(rows, setting, PlanPurpose::Opening);
  if (!plan.input_row) return fail(dry_run_asked ? "no dry-run backend" : "no X11 backend");
  if (plan.wayland_session && rows[*plan.input_row].session != BackendSession::Wayland) {
    log_no_wayland_row(plan);
  }

  const auto request_for = [&](const Backend& row) {
    if (row.session == BackendSession::None) return BackendOpenRequest{};
    BackendOpenRequest request{.keys = keys, .under_service_manager = under_service_manager};
    // Xwayland's CLIPBOARD, for a Wayland backend that brings no clipboard of its own.
    if (row.session == BackendSession::Wayland && plan.clipboard_lender) {
      request.fallback_clipboard = rows[*plan.clipboard_lender].clipboard;
    }
    return request;
  };
  std::size_t row = *plan.input_row;
  for (std::size_t next = 0;; ++next) {
    auto injector = rows[row].open(request_for(rows[row]));
    if (injector) {
      return ChosenInjector{std::move(*injector), rows[row].session != BackendSession::None};
    }
    // Under a service manager the X11 row's error says what is missing; start-up exits with it.
    if (next == plan.stand_ins.size()) return fail(std::move(injector).error());
    log_falling_back(rows[row], injector.error());
    row = plan.stand_ins[next];
  }
}

Result<ChosenInjector> choose_injector(bool dry_run_asked, bool under_service_manager,
                                       KeyMode keys) {
  return choose_injector(backend_rows(), dry_run_asked, under_service_manager, keys);
}
