#include "permissions/probe.h"

#include <string>

PermissionReport report_of(const BackendPlan& plan, std::span<const Backend> rows) {
  PermissionReport report;
  if (plan.keys_asked != KeyMode::Us) report.keys = plan.keys;
  report.x11_inject = plan.input && !plan.wayland_session;
  if (!plan.wayland_session) return report;
  const std::string_view serving = plan.input_row ? rows[*plan.input_row].name : "";
  report.wayland_inject = plan.input;
  if (plan.input) report.wayland_backend = serving;
  report.clipboard = plan.clipboard != PlanClipboard::None;
  if (!plan.input) report.hint = plan.hint;
  if (plan.awaiting_consent) report.awaiting_consent = serving;
  return report;
}

PermissionReport decide_permissions(const ProbeEnvironment& environment,
                                    std::span<const Backend> rows, KeyMode keys) {
  const PlanSetting setting{.environment = environment, .keys = keys};
  return report_of(plan_backends(rows, setting, PlanPurpose::Report), rows);
}

PermissionReport probe_permissions(std::span<const Backend> rows, KeyMode keys) {
  return decide_permissions(read_probe_environment(), rows, keys);
}
