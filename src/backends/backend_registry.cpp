#include "backends/backend_registry.h"

#include <array>

#include "backends/dry_run/dry_run_injector.h"
#include "backends/kde/kwin_backend.h"
#include "backends/portal/portal_backend.h"
#include "backends/wlroots/wlroots_backend.h"
#include "backends/x11/x11_backend.h"

namespace {

// Logs every call and injects nothing: never probed, opened when asked for or as the last resort.
Backend dry_run_backend() {
  return Backend{
      .name = "dry-run",
      .session = BackendSession::None,
      .probe = [](const ProbeEnvironment&, KeyMode asked) { return BackendProbe{.keys = asked}; },
      .open = [](const BackendOpenRequest&) -> Result<std::shared_ptr<Injector>> {
        return std::make_shared<DryRunInjector>();
      }};
}

}  // namespace

std::span<const Backend> backend_rows() {
  // Wayland rows are tried in this order; X11 serves X11 sessions and stands in on Wayland.
  static const std::array rows = [] {
    std::array built = {wlroots_backend(), kwin_backend(), portal_backend(), x11_backend(),
                        dry_run_backend()};
    for (const Backend& row : built) {
      if (row.process_setup) row.process_setup();
    }
    return built;
  }();
  return rows;
}
