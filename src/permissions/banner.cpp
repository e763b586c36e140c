#include "permissions/banner.h"

#include <optional>
#include <vector>

#include "injector/probe_environment.h"

namespace {

constexpr std::size_t box_width = 59;
constexpr std::size_t label_width = 19;
constexpr std::size_t value_width = 35;
constexpr std::size_t verdict_width = box_width - 5;  // "|   " before, "|" after
constexpr std::size_t hint_width = 52;

constexpr std::string_view accessibility_hint =
    "Open System Settings > Privacy & Security > Accessibility, find quorvane-rc-stub in the list "
    "and toggle it on. If it isn't listed, drag the helper binary in via the + button. You may "
    "need to quit and relaunch the helper after granting permission.";
// Shown on a Wayland session whose compositor offers no virtual-input protocols when the probe
// found nothing to say more (no compositor answered): where input does work and what to do on the
// desktops that lack it.
constexpr std::string_view wayland_hint =
    "Wayland input works on wlroots compositors (sway, labwc, river, Hyprland, wayfire) and on KDE "
    "Plasma 5.27 or later. On GNOME and elsewhere, switch to an X11 session (log out, pick a "
    "non-Wayland option at the login screen).";
constexpr std::string_view x_server_hint =
    "Helper can't reach the X server. Check the DISPLAY env var (commonly :0) and confirm an X11 "
    "session is running.";
constexpr std::string_view send_input_hint =
    "Right-click quorvane-rc-stub.exe and choose \"Run as administrator\". Some interactive "
    "sessions (UAC-elevated windows, the secure desktop) require elevation before SendInput will "
    "reach them.";

struct Palette {
  std::string_view red, green, yellow, dim, reset;
};

Palette palette(bool colour) {
  if (!colour) return {};
  return {"\x1b[31m", "\x1b[32m", "\x1b[33m", "\x1b[2m", "\x1b[0m"};
}

std::string painted(std::string_view colour, std::string_view text, std::string_view reset) {
  std::string out(colour);
  out += text;
  out += reset;
  return out;
}

// UTF-8 continuation bytes carry no character of their own: one column per Unicode scalar
// value is one per other byte.
bool continues_a_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

std::size_t visible_width(std::string_view text, bool colour) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (colour && text[i] == '\x1b') {
      const std::size_t end = text.find('m', i);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (!continues_a_character(text[i])) ++width;
  }
  return width;
}

std::string os_display(std::string_view os) {
  if (os == "linux") return "Linux";
  if (os == "macos") return "macOS";
  if (os == "windows") return "Windows";
  return std::string(os);
}

struct CheckWords {
  std::string_view label;
  std::string_view passed;
  std::string_view failed;
  bool failure_is_advisory;  // yellow instead of red
};

std::string_view pick_hint(const PermissionReport& report,
                           std::optional<std::string_view> xdg_session_type) {
  if (report.accessibility == false) return accessibility_hint;
  if (report.x11_inject == false) {
    if (!is_wayland_session(xdg_session_type)) return x_server_hint;
    return report.hint.empty() ? wayland_hint : std::string_view(report.hint);
  }
  return send_input_hint;
}

std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\n\r\f\v", i);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n\r\f\v", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    // A word wider than the box (a path in a hint, say) is cut at the width, so that no row
    // runs past the border: its pieces fill lines of their own, the last one goes on as a word.
    if (visible_width(word, false) > width) {
      if (!line.empty()) lines.push_back(std::move(line));
      line.clear();
      while (visible_width(word, false) > width) {
        std::size_t cut = 0;
        for (std::size_t columns = 0; cut < word.size(); ++cut) {
          if (continues_a_character(word[cut])) continue;
          if (columns == width) break;
          ++columns;
        }
        lines.emplace_back(word.substr(0, cut));
        word.remove_prefix(cut);
      }
      line = word;
    } else if (line.empty()) {
      line = word;
    } else if (visible_width(line, false) + 1 + visible_width(word, false) <= width) {
      line += ' ';
      line += word;
    } else {
      lines.push_back(std::move(line));
      line = word;
    }
    i = end;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

std::string pad_visible(std::string_view text, std::size_t width, bool colour) {
  std::string out(text);
  const std::size_t current = visible_width(text, colour);
  if (current < width) out.append(width - current, ' ');
  return out;
}

std::optional<std::string> keys_row_value(KeyMode asked, KeyMode in_force) {
  if (asked == KeyMode::Us) return std::nullopt;
  // The only mode a backend falls back from is physical, and only X11 without evdev keycodes.
  if (in_force != asked) return std::string("us (physical needs evdev keycodes)");
  return std::string("physical (desktop layout decides)");
}

std::string render_permission_banner(const PermissionReport& report, bool colour,
                                     std::optional<std::string_view> xdg_session_type,
                                     std::optional<std::string_view> keys) {
  const Palette p = palette(colour);
  const std::string border = "+" + std::string(box_width - 2, '-') + "+";
  const std::string blank = "|" + std::string(box_width - 2, ' ') + "|";

  std::string out = border + "\n";
  out += pad_visible("| quorvane-rc-stub permission check", box_width - 1, false) + "|\n";
  const auto status_row = [&](std::string_view label, std::string_view value) {
    out += "|   ";
    out += pad_visible(label, label_width, false);
    out += pad_visible(value, value_width, colour);
    out += "|\n";
  };
  status_row("OS:", os_display(report.os));
  const auto check_row = [&](const std::optional<bool>& check, const CheckWords& words) {
    if (!check) return;
    const std::string_view failed_colour = words.failure_is_advisory ? p.yellow : p.red;
    status_row(words.label, *check ? painted(p.green, words.passed, p.reset)
                                   : painted(failed_colour, words.failed, p.reset));
  };
  check_row(report.accessibility, {"Accessibility:", "granted", "MISSING", false});
  check_row(report.input_monitoring, {"Input Monitoring:", "granted", "missing", true});
  check_row(report.x11_inject, {"X11 injection:", "reachable", "NOT REACHABLE", false});
  // Only on a Wayland session: the backend that carries input there.
  const std::string backend = report.wayland_backend + " backend";
  if (report.wayland_inject == false && !report.awaiting_consent.empty()) {
    // Nothing to fix: the desktop asks the user, and input starts with the answer.
    status_row("Wayland input:",
               painted(p.yellow, "CONSENT NEEDED (" + report.awaiting_consent + ")", p.reset));
  } else {
    check_row(report.wayland_inject, {"Wayland input:", backend, "NOT AVAILABLE", false});
  }
  check_row(report.windows_input, {"SendInput:", "working", "BLOCKED", false});
  if (keys) status_row("Keys:", *keys);
  out += blank + "\n";

  const auto verdict_row = [&](std::string_view colour_code, std::string_view sentence) {
    out += "|   ";
    out += pad_visible(painted(colour_code, sentence, p.reset), verdict_width, colour);
    out += "|\n";
  };
  if (!is_blocked(report)) {
    verdict_row(p.green, "Input injection looks ready.");
  } else {
    verdict_row(p.yellow, report.awaiting_consent.empty()
                              ? "Input injection WILL FAIL until the above is fixed."
                              : "Input waits for your consent in the desktop's dialog.");
    out += blank + "\n";
    for (const std::string& line : wrap(pick_hint(report, xdg_session_type), hint_width)) {
      out += "|   ";
      out += p.dim;
      out += pad_visible(line, hint_width, false);
      out += p.reset;
      out += "  |\n";
    }
  }
  out += border;
  return out;
}
