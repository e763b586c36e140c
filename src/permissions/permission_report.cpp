#include "permissions/permission_report.h"

#include "support/json_string.h"

namespace {

bool failed(const std::optional<bool>& check) noexcept { return check.has_value() && !*check; }

void append_check(std::string& out, const std::optional<bool>& check) {
  out += !check.has_value() ? "null" : (*check ? "true" : "false");
}

}  // namespace

bool is_blocked(const PermissionReport& report) noexcept {
  const bool desktop_failed =
      report.wayland_inject.has_value() ? !*report.wayland_inject : failed(report.x11_inject);
  return failed(report.accessibility) || desktop_failed || failed(report.windows_input);
}

bool wants_prompts(const PermissionReport& report) noexcept {
  return is_blocked(report) || failed(report.input_monitoring);
}

std::string to_json(const PermissionReport& report) {
  std::string out = "{\"accessibility\":";
  append_check(out, report.accessibility);
  out += ",\"input_monitoring\":";
  append_check(out, report.input_monitoring);
  out += ",\"x11_inject\":";
  append_check(out, report.x11_inject);
  if (report.wayland_inject) {
    out += ",\"wayland_inject\":";
    append_check(out, report.wayland_inject);
  }
  out += ",\"windows_input\":";
  append_check(out, report.windows_input);
  out += ",\"os\":";
  append_json_string(out, report.os);
  out += '}';
  return out;
}

std::string caps_json(const PermissionReport& report) {
  if (!report.wayland_inject) return R"(["mouse","keyboard","clipboard","text"])";
  std::string out = "[";
  if (*report.wayland_inject) out += R"("mouse","keyboard")";
  if (report.clipboard) out += *report.wayland_inject ? R"(,"clipboard")" : R"("clipboard")";
  if (*report.wayland_inject) out += R"(,"text")";
  return out + "]";
}
