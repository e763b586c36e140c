#pragma once
// The wlroots backend's row: virtual pointer and keyboard for input, data-control for the
// clipboard, on compositors that offer them (sway, labwc, river, Hyprland, wayfire).

#include <span>

#include "injector/backend.h"
#include "wayland/wayland_connection.h"
#include "wayland/wayland_injector.h"

Backend wlroots_backend();

/// The probe's decision from the globals a compositor announced (the row's probe asks a
/// compositor for them over a connection of its own).
BackendProbe probe_wlroots_globals(std::span<const WaylandGlobal> globals,
                                   const ProbeEnvironment& environment, KeyMode asked);

/// The virtual pointer and keyboard as the row opens them (make_wayland_injector builds the
/// injector over them).
const WaylandDeviceKind& wlroots_device();
