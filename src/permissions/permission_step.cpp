#include "permissions/permission_step.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "permissions/banner.h"
#include "permissions/probe.h"
#include "support/logging.h"
#include "support/write_all.h"

namespace {

// The log's own thread writes its lines; the banner is written here. Lines logged before the
// banner (the probe's connection failure) come out before it, unless the stream is stuck.
void let_logged_lines_out_first() {
  (void)logging::flush_logs(std::chrono::steady_clock::now() + logging::kExitFlushWait);
}

// Nothing is asked of the display for the default mode: its banner is the one it always was.
std::optional<std::string> keys_row(KeyMode asked, std::optional<KeyMode> in_force,
                                    const PermissionReport& report) {
  if (asked == KeyMode::Us) return std::nullopt;
  return keys_row_value(asked, in_force ? *in_force : expected_key_mode(asked, report));
}

}  // namespace

KeyMode expected_key_mode(KeyMode asked, const PermissionReport& report) {
  if (asked == KeyMode::Us) return asked;
  return report.keys.value_or(asked);
}

int run_check_mode(std::span<const Backend> rows, KeyMode keys) {
  const PermissionReport report = probe_permissions(rows, keys);
  const auto keys_value = keys_row(keys, std::nullopt, report);
  let_logged_lines_out_first();
  write_all(STDOUT_FILENO,
            render_permission_banner(report, false, read_probe_environment().xdg_session_type,
                                     keys_value) +
                "\n");
  return is_blocked(report) ? 1 : 0;
}

void request_permission_prompts(std::span<const Backend> rows, std::chrono::milliseconds wait) {
  const BackendPlan plan = plan_backends(rows, PlanSetting{.environment = read_probe_environment()},
                                         PlanPurpose::Opening);
  if (!plan.awaiting_consent) return;
  const Backend& serving = rows[*plan.input_row];
  if (serving.request_consent) serving.request_consent(wait);
}

void run_permission_step(bool no_permission_prompt, bool ignore_permissions,
                         const std::function<PermissionReport()>& probe, int banner_fd,
                         KeyMode keys, std::optional<KeyMode> in_force,
                         const std::function<void()>& prompt) {
  PermissionReport report = probe();
  if (wants_prompts(report) && !no_permission_prompt) {
    if (prompt) prompt();
    report = probe();
  }
  if (ignore_permissions) return;
  if (!is_blocked(report)) {
    logging::emit(logging::Level::Info, targets::stub,
                  "permission probe: input injection looks ready",
                  {{"os", logging::Display{report.os}}});
    return;
  }
  const auto keys_value = keys_row(keys, in_force, report);
  let_logged_lines_out_first();
  write_all(banner_fd,
            render_permission_banner(report, ::isatty(banner_fd) == 1,
                                     read_probe_environment().xdg_session_type, keys_value) +
                "\n");
  if (!report.awaiting_consent.empty()) {
    // Not a fault to fix: the desktop's dialog is open or will be, and input starts with a yes.
    logging::emit(logging::Level::Warn, targets::stub,
                  "permission probe: input waits for the user's consent in the desktop's dialog",
                  {{"backend", logging::Display{report.awaiting_consent}}});
    return;
  }
  logging::emit(logging::Level::Error, targets::stub,
                "permission probe: input injection will fail until permissions are granted",
                {{"os", logging::Display{report.os}}});
}

void run_permission_step(bool no_permission_prompt, bool ignore_permissions,
                         std::span<const Backend> rows, KeyMode keys,
                         std::optional<KeyMode> in_force) {
  run_permission_step(
      no_permission_prompt, ignore_permissions, [&] { return probe_permissions(rows, keys); },
      STDERR_FILENO, keys, in_force,
      [&] { request_permission_prompts(rows, kStartupConsentWait); });
}
