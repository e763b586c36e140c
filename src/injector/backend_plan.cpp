#include "injector/backend_plan.h"

#include <algorithm>
#include <string_view>

#include "support/joined.h"

namespace {

constexpr std::string_view kWhereItWorks =
    "Wayland input works on wlroots compositors (sway, labwc, river, Hyprland, wayfire) and on KDE "
    "Plasma 5.27 or later.";
constexpr std::string_view kSwitch =
    "switch to an X11 session (log out, pick a non-Wayland option at the login screen).";

std::optional<std::size_t> first_row(std::span<const Backend> rows, BackendSession session) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].session == session) return i;
  }
  return std::nullopt;
}

// A row waiting for the user's consent serves too: its calls fail until it is given, and the X11
// stand-in would reach X11 windows only.
bool serves(const BackendProbe& probe) { return probe.input || probe.needs_consent; }

bool display_set(const ProbeEnvironment& environment) {
  return environment.display && !environment.display->empty();
}

const BackendProbe* probe_of(std::span<const std::optional<BackendProbe>> probes, std::size_t row) {
  if (row >= probes.size() || !probes[row]) return nullptr;
  return &*probes[row];
}

}  // namespace

std::vector<std::optional<BackendProbe>> probe_rows(std::span<const Backend> rows,
                                                    const PlanSetting& setting,
                                                    PlanPurpose purpose) {
  std::vector<std::optional<BackendProbe>> probes(rows.size());
  if (setting.dry_run) return probes;
  bool served = false;
  if (is_wayland_session(setting.environment.xdg_session_type)) {
    for (std::size_t i = 0; i < rows.size() && !served; ++i) {
      if (rows[i].session != BackendSession::Wayland) continue;
      probes[i] = rows[i].probe(setting.environment, setting.keys);
      served = serves(*probes[i]);
    }
  }
  if (purpose == PlanPurpose::Report && !served) {
    if (const auto x11 = first_row(rows, BackendSession::X11)) {
      probes[*x11] = rows[*x11].probe(setting.environment, setting.keys);
    }
  }
  return probes;
}

BackendPlan plan_backends(std::span<const Backend> rows,
                          std::span<const std::optional<BackendProbe>> probes,
                          const PlanSetting& setting) {
  BackendPlan plan;
  plan.keys = plan.keys_asked = setting.keys;
  const std::optional<std::size_t> x11 = first_row(rows, BackendSession::X11);
  const std::optional<std::size_t> dry_run = first_row(rows, BackendSession::None);
  if (setting.dry_run) {
    plan.input_row = dry_run;
    return plan;
  }
  plan.wayland_session = is_wayland_session(setting.environment.xdg_session_type);
  const bool x11_clipboard = x11 && rows[*x11].clipboard && display_set(setting.environment);
  // Under a service manager a display that cannot be opened ends start-up instead of a dry run.
  const auto then_dry_run = [&] {
    if (dry_run && !setting.under_service_manager) plan.stand_ins.push_back(*dry_run);
  };
  // The X11 row: the session's own, or the stand-in on a Wayland session that no Wayland row
  // serves, its clipboard then reaching Wayland windows through Xwayland.
  const auto x11_serves = [&] {
    plan.input_row = x11 ? x11 : dry_run;
    if (!x11) return;
    then_dry_run();
    if (const BackendProbe* probe = probe_of(probes, *x11)) {
      plan.input = probe->input && !plan.wayland_session;
      plan.keys = probe->keys;
    }
    if (x11_clipboard) {
      plan.clipboard = plan.wayland_session ? PlanClipboard::X11 : PlanClipboard::Own;
    }
  };
  if (!plan.wayland_session) {
    x11_serves();
    return plan;
  }

  if (x11_clipboard) plan.clipboard_lender = x11;
  std::vector<BackendProbe> found;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const BackendProbe* probe = probe_of(probes, i);
    if (rows[i].session != BackendSession::Wayland || probe == nullptr) continue;
    found.push_back(*probe);
    if (probe->unreachable.empty()) {
      plan.compositor_answered = true;
    } else if (plan.unreachable.empty()) {
      plan.unreachable = probe->unreachable;
    }
    if (!serves(*probe)) continue;
    plan.input_row = i;
    if (x11) plan.stand_ins.push_back(*x11);
    then_dry_run();
    plan.input = probe->input;
    plan.awaiting_consent = !probe->input;
    plan.keys = probe->keys;
    if (probe->clipboard) {
      plan.clipboard = PlanClipboard::Own;
    } else if (x11_clipboard) {
      plan.clipboard = PlanClipboard::X11;
    }
    // The dialog the row will raise is what the user has to act on, whatever another row found.
    if (plan.awaiting_consent) plan.hint = probe->hint.empty() ? wayland_hint(found) : probe->hint;
    return plan;
  }
  x11_serves();
  plan.hint = wayland_hint(found);
  return plan;
}

BackendPlan plan_backends(std::span<const Backend> rows, const PlanSetting& setting,
                          PlanPurpose purpose) {
  const auto probes = probe_rows(rows, setting, purpose);
  return plan_backends(rows, probes, setting);
}

std::string wayland_hint(std::span<const BackendProbe> probes) {
  for (const BackendProbe& probe : probes) {
    if (probe.applies && !probe.input && !probe.hint.empty()) return probe.hint;
  }
  std::string compositor;
  std::vector<std::string> missing;
  for (const BackendProbe& probe : probes) {
    if (compositor.empty()) compositor = probe.compositor;
    for (const std::string& interface : probe.missing) {
      if (std::ranges::find(missing, interface) == missing.end()) missing.push_back(interface);
    }
  }
  if (compositor.empty() && missing.empty()) return {};
  std::string hint;
  if (!missing.empty()) {
    hint = compositor.empty() ? "The compositor" : compositor;
    hint += " offers no ";
    hint += joined_with_and(missing);
    hint += ". ";
  }
  hint += kWhereItWorks;
  // A desktop that was recognised is named; otherwise the one most users meet this on.
  hint += compositor.empty() ? " On GNOME and elsewhere, " : " On " + compositor + ", ";
  hint += kSwitch;
  return hint;
}
