#pragma once
#include <optional>
#include <string>

/// Whether synthetic input can reach the desktop. A check is passed (true), failed (false) or
/// not applicable on this operating system (empty); on X11 only x11_inject is ever decided.
struct PermissionReport {
  std::optional<bool> accessibility;
  std::optional<bool> input_monitoring;
  std::optional<bool> x11_inject;
  std::optional<bool> windows_input;
  std::string os = "linux";
  friend bool operator==(const PermissionReport&, const PermissionReport&) = default;
};

/// Blocked when accessibility, x11_inject or windows_input failed; input_monitoring never blocks.
bool is_blocked(const PermissionReport& report) noexcept;
/// Prompts are wanted when any of the four checks failed, input_monitoring included.
bool wants_prompts(const PermissionReport& report) noexcept;
/// The compact JSON object with the five members in record order, e.g.
/// {"accessibility":null,"input_monitoring":null,"x11_inject":true,"windows_input":null,"os":"linux"}
std::string to_json(const PermissionReport& report);
