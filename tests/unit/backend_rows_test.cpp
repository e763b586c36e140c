// The backend seam: the registry's rows, the wlroots row's decision from a compositor's globals,
// the Wayland hint built from what the probes found, and the backend choice over scripted rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "backends/backend_registry.h"
#include "backends/dry_run/dry_run_injector.h"
#include "backends/wlroots/wlroots_backend.h"
#include "injector/backend_plan.h"
#include "main/backend_choice.h"
#include "permissions/banner.h"
#include "permissions/permission_report.h"
#include "permissions/permission_step.h"
#include "permissions/probe.h"
#include "support/scoped_env.h"
#include "wayland/compositor_identity.h"

namespace {

using testing_support::ScopedEnv;

std::vector<WaylandGlobal> globals(std::initializer_list<const char*> names) {
  std::vector<WaylandGlobal> out;
  std::uint32_t name = 1;
  for (const char* interface : names) out.push_back({name++, interface, 1});
  return out;
}

const ProbeEnvironment kWayland{"wayland", std::nullopt};

TEST(BackendRegistry, RowsCarryTheNamesUsersSeeInPreferenceOrder) {
  std::vector<std::string_view> names;
  for (const Backend& row : backend_rows()) {
    names.push_back(row.name);
    EXPECT_TRUE(row.probe && row.open) << row.name;
  }
  EXPECT_EQ(names, (std::vector<std::string_view>{"wlroots", "kde", "portal", "x11", "dry-run"}));
}

TEST(WlrootsRow, TheGlobalsDecideInputClipboardAndWhatIsMissing) {
  const struct {
    const char* name;
    std::vector<WaylandGlobal> offered;
    bool applies, input, clipboard;
    std::string compositor;
    std::vector<std::string> missing;
  } cases[] = {
      {"sway",
       globals({"wl_seat", "zxdg_output_manager_v1", "zwlr_virtual_pointer_manager_v1",
                "zwp_virtual_keyboard_manager_v1", "zwlr_data_control_manager_v1"}),
       true,
       true,
       true,
       "",
       {}},
      {"no data-control",
       globals({"wl_seat", "zxdg_output_manager_v1", "zwlr_virtual_pointer_manager_v1",
                "zwp_virtual_keyboard_manager_v1"}),
       true,
       true,
       false,
       "",
       {}},
      {"weston (headless: no seat either)",
       globals({"wl_compositor", "zxdg_output_manager_v1", "weston_desktop_shell"}),
       false,
       false,
       false,
       "weston",
       {"zwlr_virtual_pointer_manager_v1", "zwp_virtual_keyboard_manager_v1", "wl_seat"}},
      {"KWin",
       globals({"wl_seat", "zxdg_output_manager_v1", "org_kde_plasma_shell"}),
       false,
       false,
       false,
       "KDE Plasma",
       {"zwlr_virtual_pointer_manager_v1", "zwp_virtual_keyboard_manager_v1"}},
      {"a pointer without a keyboard",
       globals({"wl_seat", "zxdg_output_manager_v1", "zwlr_virtual_pointer_manager_v1",
                "zwlr_data_control_manager_v1"}),
       true,
       false,
       false,
       "",
       {"zwp_virtual_keyboard_manager_v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BackendProbe probe = probe_wlroots_globals(c.offered, kWayland, KeyMode::Physical);
    EXPECT_EQ(probe.applies, c.applies);
    EXPECT_EQ(probe.input, c.input);
    EXPECT_EQ(probe.clipboard.has_value(), c.clipboard);
    EXPECT_EQ(probe.compositor, c.compositor);
    EXPECT_EQ(probe.missing, c.missing);
    EXPECT_EQ(probe.keys, KeyMode::Physical);
    // Only a family member that lacks something brings its own hint, naming what it lacks.
    EXPECT_EQ(probe.hint.empty(), !(c.applies && !c.input));
    for (const std::string& interface : c.missing) {
      if (!probe.hint.empty()) {
        EXPECT_NE(probe.hint.find(interface), std::string::npos);
      }
    }
  }
}

TEST(CompositorName, TellTaleGlobalsWinOverTheVariableWhichNamesTheRest) {
  EXPECT_EQ(compositor_name(globals({"gtk_shell1"}), "sway"), "GNOME");
  EXPECT_EQ(compositor_name(globals({"org_kde_kwin_fake_input"}), std::nullopt), "KDE Plasma");
  EXPECT_EQ(compositor_name(globals({"wl_seat"}), "KDE"), "KDE Plasma");
  EXPECT_EQ(compositor_name(globals({"wl_seat"}), "ubuntu:GNOME"), "GNOME");
  EXPECT_EQ(compositor_name(globals({"wl_seat"}), "Hyprland"), "Hyprland");
  EXPECT_EQ(compositor_name(globals({"wl_seat"}), std::nullopt), "");
}

TEST(WaylandHint, NamesWhatWasFoundAndKeepsTheFixedWordingWhenNothingWas) {
  BackendProbe weston;
  weston.compositor = "weston";
  weston.missing = {"zwlr_virtual_pointer_manager_v1", "zwp_virtual_keyboard_manager_v1"};
  BackendProbe unknown;
  unknown.missing = {"zwlr_virtual_pointer_manager_v1"};
  BackendProbe kde;
  kde.applies = true;
  kde.compositor = "KDE Plasma";
  kde.hint = "Install the package: the .desktop file is missing at /usr/share/applications/x.";
  BackendProbe other_family;  // applies with input: never the one that explains
  other_family.applies = other_family.input = true;
  other_family.hint = "not this";
  const struct {
    const char* name;
    std::vector<BackendProbe> probes;
    std::string hint;
  } cases[] = {
      {"nothing answered", {BackendProbe{}}, ""},
      {"no rows", {}, ""},
      {"weston",
       {weston},
       "weston offers no zwlr_virtual_pointer_manager_v1 and zwp_virtual_keyboard_manager_v1. "
       "Wayland input works on wlroots compositors (sway, labwc, river, Hyprland, wayfire) and on "
       "KDE Plasma 5.27 or later. On weston, switch to an X11 session (log out, pick a non-Wayland "
       "option at the login "
       "screen)."},
      {"an unknown compositor names the desktop most users meet",
       {unknown},
       "The compositor offers no zwlr_virtual_pointer_manager_v1. Wayland input works on wlroots "
       "compositors (sway, labwc, river, Hyprland, wayfire) and on KDE Plasma 5.27 or later. On "
       "GNOME and elsewhere, switch to an X11 session (log out, pick a non-Wayland option at the "
       "login screen)."},
      {"missing interfaces of two rows, each once",
       {unknown, weston},
       "weston offers no zwlr_virtual_pointer_manager_v1 and zwp_virtual_keyboard_manager_v1. "
       "Wayland input works on wlroots compositors (sway, labwc, river, Hyprland, wayfire) and on "
       "KDE Plasma 5.27 or later. On weston, switch to an X11 session (log out, pick a non-Wayland "
       "option at the login "
       "screen)."},
      {"the applicable row's own hint wins, wherever it stands",
       {weston, other_family, kde},
       kde.hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(wayland_hint(c.probes), c.hint);
  }
}

// Rows whose probes and openings are scripted, counting what was asked.
struct ScriptedRows {
  BackendProbe wayland_probe;
  bool wayland_opens = true;
  bool x11_opens = true;
  std::vector<std::string> calls;
  bool fallback_clipboard_given = false;

  std::vector<Backend> rows() {
    const auto opened = [this](std::string what, bool works) {
      return [this, what,
              works](const BackendOpenRequest& request) -> Result<std::shared_ptr<Injector>> {
        calls.push_back("open " + what);
        if (what == "kde") fallback_clipboard_given = static_cast<bool>(request.fallback_clipboard);
        if (!works) return fail(what + " refused");
        return std::make_shared<DryRunInjector>();
      };
    };
    return {
        {.name = "kde",
         .session = BackendSession::Wayland,
         .probe =
             [this](const ProbeEnvironment&, KeyMode) {
               calls.push_back("probe kde");
               return wayland_probe;
             },
         .open = opened("kde", wayland_opens),
         .request_consent = [this](std::chrono::milliseconds) { calls.push_back("ask kde"); }},
        {.name = "x11",
         .session = BackendSession::X11,
         .probe =
             [this](const ProbeEnvironment& env, KeyMode asked) {
               calls.push_back("probe x11");
               BackendProbe probe{.keys = asked};
               if (env.display) probe.clipboard = "x11";
               probe.applies = probe.input = !is_wayland_session(env.xdg_session_type);
               return probe;
             },
         .open = opened("x11", x11_opens),
         .clipboard = [] { return Result<std::unique_ptr<ClipboardLayer>>(fail("unused")); }},
        {.name = "dry-run",
         .session = BackendSession::None,
         .probe = [](const ProbeEnvironment&,
                     KeyMode asked) { return BackendProbe{.keys = asked}; },
         .open = opened("dry-run", true)},
    };
  }
};

TEST(BackendChoiceOverRows, WaylandRowsFirstThenX11ThenDryRun) {
  const struct {
    const char* name;
    const char* session;
    const char* display;
    bool input, wayland_opens, x11_opens;
    std::vector<std::string> calls;
    bool reaches_desktop;
  } cases[] = {
      {"X11 session: no Wayland row is asked", "x11", ":0", true, true, true, {"open x11"}, true},
      {"Wayland row with input",
       "wayland",
       ":0",
       true,
       true,
       true,
       {"probe kde", "open kde"},
       true},
      {"Wayland row without input stands X11 in",
       "wayland",
       ":0",
       false,
       true,
       true,
       {"probe kde", "open x11"},
       true},
      {"a Wayland row that fails to open falls back to X11",
       "wayland",
       nullptr,
       true,
       false,
       true,
       {"probe kde", "open kde", "open x11"},
       true},
      {"and X11 failing too ends in a dry run",
       "wayland",
       nullptr,
       true,
       false,
       false,
       {"probe kde", "open kde", "open x11", "open dry-run"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv session("XDG_SESSION_TYPE", c.session);
    ScopedEnv display("DISPLAY", c.display);
    ScriptedRows scripted;
    scripted.wayland_probe.input = c.input;
    scripted.wayland_opens = c.wayland_opens;
    scripted.x11_opens = c.x11_opens;
    const auto rows = scripted.rows();
    auto chosen = choose_injector(rows, false, false, KeyMode::Us);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(scripted.calls, c.calls);
    EXPECT_EQ(chosen->reaches_desktop, c.reaches_desktop);
    // Xwayland's clipboard is lent only where DISPLAY names it.
    if (std::ranges::find(c.calls, "open kde") != c.calls.end()) {
      EXPECT_EQ(scripted.fallback_clipboard_given, c.display != nullptr);
    }
  }
  // Under a service manager a failing X11 row is the answer, not a dry run.
  ScopedEnv session("XDG_SESSION_TYPE", "x11");
  ScriptedRows scripted;
  scripted.x11_opens = false;
  const auto rows = scripted.rows();
  auto chosen = choose_injector(rows, false, true, KeyMode::Us);
  ASSERT_FALSE(chosen.has_value());
  EXPECT_EQ(chosen.error().message, "x11 refused");
}

TEST(BackendChoiceOverRows, ARowWaitingForConsentServesWithoutBeingAsked) {
  // Its calls fail until the user agrees; X11 through Xwayland would reach X11 windows only.
  // Opening asks nothing: --no-permission-prompt leaves the dialog to a page's request.
  ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  ScopedEnv display("DISPLAY", ":0");
  ScriptedRows scripted;
  scripted.wayland_probe.applies = scripted.wayland_probe.needs_consent = true;
  const auto rows = scripted.rows();
  auto chosen = choose_injector(rows, false, false, KeyMode::Us);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(scripted.calls, (std::vector<std::string>{"probe kde", "open kde"}));
  EXPECT_TRUE(chosen->reaches_desktop);
}

TEST(PermissionPrompts, OnlyTheServingRowThatWaitsForConsentIsAsked) {
  const struct {
    const char* name;
    const char* session;
    bool input, needs_consent;
    std::vector<std::string> calls;
  } cases[] = {
      {"waiting for consent", "wayland", false, true, {"probe kde", "ask kde"}},
      {"input works already", "wayland", true, false, {"probe kde"}},
      {"neither: nothing to ask", "wayland", false, false, {"probe kde"}},
      {"an X11 session raises no dialog", "x11", false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv session("XDG_SESSION_TYPE", c.session);
    ScriptedRows scripted;
    scripted.wayland_probe.input = c.input;
    scripted.wayland_probe.needs_consent = c.needs_consent;
    const auto rows = scripted.rows();
    request_permission_prompts(rows, std::chrono::milliseconds(0));
    EXPECT_EQ(scripted.calls, c.calls);
  }
}

TEST(ProbeOverRows, TheFirstApplicableRowsHintReachesTheBanner) {
  ScriptedRows scripted;
  scripted.wayland_probe.applies = true;
  scripted.wayland_probe.hint = "Fake input is not granted: the .desktop file is missing.";
  const auto rows = scripted.rows();
  const PermissionReport report = decide_permissions(ProbeEnvironment{"wayland", ":1"}, rows);
  EXPECT_EQ(report.wayland_inject, std::optional<bool>(false));
  EXPECT_TRUE(report.clipboard);  // the X11 row's, through Xwayland
  EXPECT_EQ(report.hint, scripted.wayland_probe.hint);
  const std::string banner = render_permission_banner(report, false, "wayland");
  EXPECT_NE(banner.find("|   Fake input is not granted: the .desktop file is"), std::string::npos)
      << banner;
  EXPECT_EQ(banner.find("wlroots compositors"), std::string::npos) << banner;
  // The X11 row on a Wayland session only stands in: never asked whether input reaches.
  EXPECT_EQ(report.x11_inject, std::optional<bool>(false));
  EXPECT_NE(banner.find("NOT AVAILABLE"), std::string::npos) << banner;
  EXPECT_NE(banner.find("WILL FAIL until the above is fixed"), std::string::npos) << banner;
}

// A row that only waits for the user is not a fault to fix: the banner says what will ask, the
// greeting still says input is off.
TEST(ProbeOverRows, ARowWaitingForConsentIsShownAsWaitingNotAsMissing) {
  ScriptedRows scripted;
  scripted.wayland_probe.applies = scripted.wayland_probe.needs_consent = true;
  scripted.wayland_probe.hint = "A dialog asks you to allow remote control.";
  const auto rows = scripted.rows();
  const PermissionReport report = decide_permissions(ProbeEnvironment{"wayland", ":1"}, rows);
  EXPECT_EQ(report.wayland_inject, std::optional<bool>(false));
  EXPECT_EQ(report.awaiting_consent, "kde");
  EXPECT_TRUE(is_blocked(report));
  const std::string banner = render_permission_banner(report, false, "wayland");
  EXPECT_NE(banner.find("|   Wayland input:     CONSENT NEEDED (kde)"), std::string::npos)
      << banner;
  EXPECT_NE(banner.find("|   Input waits for your consent in the desktop's dialog."),
            std::string::npos)
      << banner;
  EXPECT_NE(banner.find("|   A dialog asks you to allow remote control."), std::string::npos)
      << banner;
  EXPECT_EQ(banner.find("NOT AVAILABLE"), std::string::npos) << banner;
  EXPECT_EQ(to_json(report).find("consent"), std::string::npos);
}

}  // namespace
