#pragma once
// Which injector serves this process, chosen once at start-up from what the session offers.

#include <memory>

#include "injector/injector.h"

/// The dry-run injector with --dry-run. Otherwise, outside a Wayland session, the X11 desktop
/// injector (the dry-run one when it cannot be built). On a Wayland session, input and clipboard
/// are chosen apart: a Wayland input backend the compositor offers, with the data-control
/// clipboard, else the X11 clipboard through Xwayland when DISPLAY is set, else none; without a
/// Wayland input backend, the X11 desktop injector as outside Wayland.
std::shared_ptr<Injector> choose_injector(bool dry_run);
