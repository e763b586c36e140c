#pragma once
// The one decision over the backend rows: from what their probes found and how the process was
// started, which row serves input, whose clipboard it uses, whether input waits for the user's
// consent, and the hint and key mode shown. Start-up opens the row the plan names; the permission
// report (and so --check, the banner and the greeting) and the start-up permission step read the
// same plan.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "injector/backend.h"
#include "injector/probe_environment.h"
#include "keys/key_mode.h"

/// How the process was started, as far as the plan cares.
struct PlanSetting {
  ProbeEnvironment environment{};
  /// --dry-run: the dry-run row serves and nothing is probed.
  bool dry_run = false;
  /// Started by a service manager: an X11 row that cannot be opened is the answer, not a reason
  /// to fall back to the dry run.
  bool under_service_manager = false;
  /// The key mode asked for.
  KeyMode keys = KeyMode::Us;
};

/// Which probes a plan is made from. Start-up needs no answer from the X11 row: opening it tells
/// whether it works, and probing it first would only add the probe's own failure lines to a log
/// that is read line by line. The report needs the X11 row's answer wherever that row serves.
enum class PlanPurpose : std::uint8_t { Opening, Report };

/// Whose clipboard the serving row uses.
enum class PlanClipboard : std::uint8_t {
  None,
  /// The serving row's own (Wayland data-control; the X11 selection for the X11 row).
  Own,
  /// The X11 row's CLIPBOARD through Xwayland, lent to a Wayland row that brings none.
  X11,
};

/// Indices are into the rows the plan was made over.
struct BackendPlan {
  /// XDG_SESSION_TYPE says wayland.
  bool wayland_session = false;
  /// The row that serves input; empty only when the rows have neither an X11 nor a dry-run row.
  std::optional<std::size_t> input_row{};
  /// The rows start-up opens in turn when the one before cannot be opened: X11 after a Wayland
  /// row, then the dry run (never under a service manager).
  std::vector<std::size_t> stand_ins{};
  /// On a Wayland session, the X11 row when DISPLAY names a server whose clipboard a Wayland row
  /// may use. Start-up lends it even to a row with a clipboard of its own, in case that one
  /// cannot be opened.
  std::optional<std::size_t> clipboard_lender{};
  PlanClipboard clipboard = PlanClipboard::None;
  /// The input row's input would reach the desktop now. On a Wayland session the X11 row never
  /// has it: XTest under Xwayland reports success while Wayland windows get nothing.
  bool input = false;
  /// The input row waits for the user's consent, which its request_consent asks for.
  bool awaiting_consent = false;
  /// On a Wayland session: some Wayland row's compositor answered. When none did, why the first
  /// one did not.
  bool compositor_answered = false;
  std::string unreachable{};
  /// On a Wayland session without input: what was found and what to do; empty for the banner's
  /// fixed hint.
  std::string hint{};
  /// The key mode the input row gives for the one asked (the one asked when its probe was not
  /// taken, or for the dry run).
  KeyMode keys = KeyMode::Us;
  KeyMode keys_asked = KeyMode::Us;
  friend bool operator==(const BackendPlan&, const BackendPlan&) = default;
};

/// Probes the rows `purpose` needs, in order, and leaves the others empty (one entry per row).
/// Nothing with --dry-run. On a Wayland session, the Wayland rows until one has input or waits
/// for consent, then, for the report, the X11 row when no Wayland row serves. Elsewhere, for the
/// report, the X11 row. Blocks while the rows ask; safe from any thread.
std::vector<std::optional<BackendProbe>> probe_rows(std::span<const Backend> rows,
                                                    const PlanSetting& setting,
                                                    PlanPurpose purpose);

/// The plan from the rows and what their probes found (`probes[i]` for `rows[i]`, empty when
/// not probed; missing entries count as empty). Reads only the rows' names, sessions and whether
/// they lend a clipboard. With --dry-run the dry-run row serves. On a Wayland session the first
/// probed Wayland row that has input or waits for consent serves, with its own clipboard, else
/// the X11 row's, else none; without one, the X11 row stands in, its clipboard through Xwayland,
/// with the hint built from what the Wayland rows found. Elsewhere the X11 row serves.
BackendPlan plan_backends(std::span<const Backend> rows,
                          std::span<const std::optional<BackendProbe>> probes,
                          const PlanSetting& setting);

/// probe_rows, then plan_backends.
BackendPlan plan_backends(std::span<const Backend> rows, const PlanSetting& setting,
                          PlanPurpose purpose);

/// A Wayland session's hint from what its rows found: the first applicable probe's own hint when
/// its input is not available; else one built from the compositor and the interfaces missing;
/// empty when they found nothing (no compositor answered).
std::string wayland_hint(std::span<const BackendProbe> probes);
