#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <span>

#include "injector/backend.h"
#include "keys/key_mode.h"
#include "permissions/permission_report.h"

/// The key mode a start-up asking for `asked` will have, as far as the report (probed for that
/// mode) tells before any injector is built: the default where the X server lacks evdev keycodes,
/// else the mode asked (a Wayland input backend, or no display at all, leaves it as asked).
KeyMode expected_key_mode(KeyMode asked, const PermissionReport& report);

/// --check: one probe, the banner without colour on standard output; returns the exit status
/// (0 when injection looks ready, 1 when blocked). With a key mode other than the default the
/// banner names the mode expected (see expected_key_mode).
int run_check_mode(std::span<const Backend> rows, KeyMode keys = KeyMode::Us);

/// The start-up permission step: probe (twice when prompts are wanted and allowed), then the INFO
/// line, or the banner on standard error and the ERROR line. Never stops start-up. The banner
/// names the key mode when `keys` is not the default: `in_force` when the injector is already
/// built, else the mode expected.
void run_permission_step(bool no_permission_prompt, bool ignore_permissions,
                         std::span<const Backend> rows, KeyMode keys = KeyMode::Us,
                         std::optional<KeyMode> in_force = {});

/// The same step with the probe, the banner's file descriptor and the prompt given (tests count
/// the probes). The banner is coloured exactly when `banner_fd` is a terminal.
void run_permission_step(bool no_permission_prompt, bool ignore_permissions,
                         const std::function<PermissionReport()>& probe, int banner_fd,
                         KeyMode keys = KeyMode::Us, std::optional<KeyMode> in_force = {},
                         const std::function<void()>& prompt = {});

/// How long start-up waits for the user to answer a consent dialog before it goes on (the answer
/// still counts when it comes later), and how long a page's request waits for it.
inline constexpr std::chrono::seconds kStartupConsentWait{20};
inline constexpr std::chrono::seconds kPageConsentWait{60};

/// What a page's rc-request-permissions asks of the OS. On X11 there is no dialog to raise. On
/// Wayland the row the plan serves input with is asked: nothing when it has input, its consent
/// dialog when it waits for consent (waiting at most `wait` for the answer).
void request_permission_prompts(std::span<const Backend> rows, std::chrono::milliseconds wait);
