#pragma once
#include <span>

#include "injector/backend.h"
#include "injector/backend_plan.h"
#include "injector/probe_environment.h"
#include "keys/key_mode.h"
#include "permissions/permission_report.h"

/// What the plan says, as the greeting and the banner show it. On a Wayland session
/// wayland_inject says whether the serving Wayland row has input and wayland_backend names it;
/// x11_inject is false (XTest under Xwayland reports success while Wayland windows get nothing);
/// clipboard says whether any clipboard serves; a row waiting for consent is awaiting_consent,
/// and without input the plan's hint goes with it. Elsewhere x11_inject is the X11 row's answer.
/// keys is filled only when a mode other than the default was asked. `os` is "linux".
PermissionReport report_of(const BackendPlan& plan, std::span<const Backend> rows);

/// The report of the plan over `rows` for `environment`, probing what it needs.
PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    std::span<const Backend> rows, KeyMode keys = KeyMode::Us);

/// Probes afresh, over `rows`, whether synthetic input reaches the desktop (see the rows' probes:
/// on X11 a private connection and a relative (0,0) motion; on Wayland one registry round trip on
/// a private connection to the compositor). Never fails, never ends the process; blocks while the
/// display is asked. Safe to call from any thread.
PermissionReport probe_permissions(std::span<const Backend> rows, KeyMode keys = KeyMode::Us);
