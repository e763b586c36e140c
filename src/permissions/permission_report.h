#pragma once
#include <optional>
#include <string>

#include "keys/key_mode.h"

/// Whether synthetic input can reach the desktop. A check is passed (true), failed (false) or
/// not applicable on this operating system (empty); on X11 only x11_inject is ever decided.
struct PermissionReport {
  std::optional<bool> accessibility;
  std::optional<bool> input_monitoring;
  std::optional<bool> x11_inject;
  std::optional<bool> windows_input;
  std::string os = "linux";
  /// Only on a Wayland session: whether a Wayland input backend works there. Empty elsewhere,
  /// and then the report has no such member at all (not even null).
  std::optional<bool> wayland_inject{};
  /// The name of that Wayland input backend ("wlroots") when it works.
  std::string wayland_backend{};
  /// Whether the clipboard reaches the desktop. Only a Wayland session without data-control and
  /// without DISPLAY has none.
  bool clipboard = true;
  /// Neither in the greeting nor in the JSON object: for the banner. On a Wayland session where no
  /// input backend works, what the probe found and what to do; empty for the banner's fixed hint.
  std::string hint{};
  /// Neither in the greeting nor in the JSON object: the Wayland backend that will serve once the
  /// user agrees in the desktop's dialog ("portal"); empty when none waits for consent.
  std::string awaiting_consent{};
  /// The key mode the backend that would serve gives for a mode other than the default; empty
  /// when the probe was asked about the default (or could not tell).
  std::optional<KeyMode> keys{};
  friend bool operator==(const PermissionReport&, const PermissionReport&) = default;
};

/// Blocked when accessibility or windows_input failed, or the desktop's injection check failed:
/// wayland_inject on a Wayland session, x11_inject elsewhere. input_monitoring never blocks.
bool is_blocked(const PermissionReport& report) noexcept;
/// Prompts are wanted when any of the four checks failed, input_monitoring included.
bool wants_prompts(const PermissionReport& report) noexcept;
/// The compact JSON object with the five members in record order, e.g.
/// {"accessibility":null,"input_monitoring":null,"x11_inject":true,"windows_input":null,"os":"linux"}
/// On a Wayland session "wayland_inject" follows "x11_inject".
std::string to_json(const PermissionReport& report);
/// The greeting's capability list as a JSON array: what works. Outside Wayland always
/// ["mouse","keyboard","clipboard","text"]; on Wayland mouse, keyboard and text (typing exact
/// text) only with a working Wayland input backend, clipboard only when a clipboard backend is
/// there.
std::string caps_json(const PermissionReport& report);
