#pragma once
// Which injector serves this process, chosen once at start-up from what the session offers.

#include <memory>
#include <span>

#include "injector/backend.h"
#include "injector/injector.h"
#include "keys/key_mode.h"
#include "support/error.h"

/// The injector that serves this process, and whether its calls reach the desktop (and so may
/// block, and belong on the blocking pools) or are only logged.
struct ChosenInjector {
  std::shared_ptr<Injector> injector;
  bool reaches_desktop = false;
};

/// Opens the row the plan over `rows` serves input with (see plan_backends: the dry-run row with
/// --dry-run; on a Wayland session the first Wayland row that has input or waits for the user's
/// consent, lent the X11 row's clipboard when DISPLAY is set; else the X11 row), then, each time
/// one cannot be opened, the plan's next stand-in (X11 after a Wayland row, then the dry run).
/// Under a service manager (`under_service_manager`) an X11 desktop injector that cannot be
/// built is an error instead of the dry-run fallback, its message saying what is missing:
/// DISPLAY unset, or the display that cannot be opened. Start-up then exits with
/// kExitNoDisplayUnderService.
/// `keys` is the key mode the user asked for; a backend that cannot give it keeps the default
/// and says so (Injector::key_mode tells which is in force).
Result<ChosenInjector> choose_injector(std::span<const Backend> rows, bool dry_run,
                                       bool under_service_manager, KeyMode keys = KeyMode::Us);
/// The same over the registry's rows.
Result<ChosenInjector> choose_injector(bool dry_run, bool under_service_manager,
                                       KeyMode keys = KeyMode::Us);

/// Started by a service manager before the session's display reached it, a dry-run fallback would
/// serve pages that inject nothing until someone restarts it. Ending with this status instead lets
/// Restart= try again once the display may be there; a terminal user sees the fallback as before.
inline constexpr int kExitNoDisplayUnderService = 75;  // EX_TEMPFAIL
