#pragma once
#include <functional>

#include "permissions/permission_report.h"

/// --check: one probe, the banner without colour on standard output; returns the exit status
/// (0 when injection looks ready, 1 when blocked).
int run_check_mode();

/// The start-up permission step: probe (twice when prompts are wanted and allowed), then the INFO
/// line, or the banner on standard error and the ERROR line. Never stops start-up.
void run_permission_step(bool no_permission_prompt, bool ignore_permissions);

/// The same step with the probe and the banner's file descriptor given (tests count the probes).
/// The banner is coloured exactly when `banner_fd` is a terminal.
void run_permission_step(bool no_permission_prompt, bool ignore_permissions,
                         const std::function<PermissionReport()>& probe, int banner_fd);

/// What a page's rc-request-permissions asks of the OS. On X11 there is no dialog to raise.
void request_permission_prompts();
