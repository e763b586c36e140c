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

}  // namespace

int run_check_mode() {
  const PermissionReport report = probe_permissions();
  let_logged_lines_out_first();
  write_all(
      STDOUT_FILENO,
      render_permission_banner(report, false, read_probe_environment().xdg_session_type) + "\n");
  return is_blocked(report) ? 1 : 0;
}

void request_permission_prompts() {}

void run_permission_step(bool no_permission_prompt, bool ignore_permissions,
                         const std::function<PermissionReport()>& probe, int banner_fd) {
  PermissionReport report = probe();
  if (wants_prompts(report) && !no_permission_prompt) {
    request_permission_prompts();
    report = probe();
  }
  if (ignore_permissions) return;
  if (!is_blocked(report)) {
    logging::emit(logging::Level::Info, targets::stub,
                  "permission probe: input injection looks ready",
                  {{"os", logging::Display{report.os}}});
    return;
  }
  let_logged_lines_out_first();
  write_all(banner_fd, render_permission_banner(report, ::isatty(banner_fd) == 1,
                                                read_probe_environment().xdg_session_type) +
                           "\n");
  logging::emit(logging::Level::Error, targets::stub,
                "permission probe: input injection will fail until permissions are granted",
                {{"os", logging::Display{report.os}}});
}

void run_permission_step(bool no_permission_prompt, bool ignore_permissions) {
  run_permission_step(no_permission_prompt, ignore_permissions, probe_permissions, STDERR_FILENO);
}
