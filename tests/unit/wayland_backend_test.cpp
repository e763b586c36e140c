// The pure parts of the Wayland backend: the permission report's Wayland member, the capability
// list, the readiness rule, the probe's decisions, the banner row, and the key code table.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <regex>
#include <string>

#include "keys/hid_to_evdev.h"
#include "keys/key_translation.h"
#include "permission_rules.h"
#include "permissions/banner.h"
#include "permissions/permission_report.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;

PermissionReport wayland_report(bool works, bool clipboard = true) {
  PermissionReport report;
  report.x11_inject = false;
  report.wayland_inject = works;
  report.wayland_backend = works ? "wlroots" : "";
  report.clipboard = clipboard;
  return report;
}

TEST(WaylandReport, TheMemberFollowsX11InjectOnlyOnAWaylandSession) {
  PermissionReport x11;
  x11.x11_inject = true;
  x11.clipboard = false;  // never shown outside Wayland
  EXPECT_EQ(
      to_json(x11),
      R"({"accessibility":null,"input_monitoring":null,"x11_inject":true,"windows_input":null,"os":"linux"})");
  EXPECT_EQ(
      to_json(wayland_report(true)),
      R"({"accessibility":null,"input_monitoring":null,"x11_inject":false,"wayland_inject":true,"windows_input":null,"os":"linux"})");
  EXPECT_EQ(
      to_json(wayland_report(false)),
      R"({"accessibility":null,"input_monitoring":null,"x11_inject":false,"wayland_inject":false,"windows_input":null,"os":"linux"})");
}

TEST(WaylandReport, CapsNameOnlyWhatWorksAndTheRulesFollowTheWaylandCheck) {
  PermissionReport blocked_x11;
  blocked_x11.x11_inject = false;
  const struct {
    const char* name;
    PermissionReport report;
    const char* caps;
    bool blocked;
  } cases[] = {
      {"X11, even blocked and without clipboard", blocked_x11,
       R"(["mouse","keyboard","clipboard","text"])", true},
      {"wlroots with a clipboard", wayland_report(true),
       R"(["mouse","keyboard","clipboard","text"])", false},
      {"wlroots without a clipboard", wayland_report(true, false), R"(["mouse","keyboard","text"])",
       false},
      {"no backend, data-control or Xwayland", wayland_report(false), R"(["clipboard"])", true},
      {"nothing at all", wayland_report(false, false), "[]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(caps_json(c.report), c.caps);
    EXPECT_EQ(is_blocked(c.report), c.blocked);
    EXPECT_EQ(wants_prompts(c.report), c.blocked);
  }
  PermissionReport accessibility_failed = wayland_report(true);
  accessibility_failed.accessibility = false;
  EXPECT_TRUE(is_blocked(accessibility_failed));
}

TEST(WaylandProbeRules, OnlyAWaylandSessionAsksTheCompositorAndNeverTheDisplay) {
  int display_asked = 0;
  int compositor_asked = 0;
  const auto display = [&] {
    ++display_asked;
    return true;
  };
  const auto offers = [&](std::optional<std::string_view> backend, bool clipboard) {
    return [&, backend, clipboard] {
      ++compositor_asked;
      return WaylandProbe{backend, clipboard};
    };
  };

  PermissionReport report =
      decide_permissions(ProbeEnvironment{"wayland", ":0"}, display, offers("wlroots", false));
  EXPECT_EQ(report.x11_inject, std::optional<bool>(false));
  EXPECT_EQ(report.wayland_inject, std::optional<bool>(true));
  EXPECT_EQ(report.wayland_backend, "wlroots");
  EXPECT_TRUE(report.clipboard);  // Xwayland's, through DISPLAY

  report = decide_permissions(ProbeEnvironment{"WAYLAND", std::nullopt}, display,
                              offers(std::nullopt, false));
  EXPECT_EQ(report.wayland_inject, std::optional<bool>(false));
  EXPECT_FALSE(report.clipboard);
  report = decide_permissions(ProbeEnvironment{"wayland", ""}, display, offers("wlroots", true));
  EXPECT_TRUE(report.clipboard);  // data-control
  // Without a Wayland input backend the X11 injector serves the clipboard too, through DISPLAY.
  report = decide_permissions(ProbeEnvironment{"wayland", ""}, display, offers(std::nullopt, true));
  EXPECT_FALSE(report.clipboard);
  EXPECT_EQ(compositor_asked, 4);
  EXPECT_EQ(display_asked, 0);

  report = decide_permissions(ProbeEnvironment{"x11", ":0"}, display, offers("wlroots", true));
  EXPECT_EQ(report.x11_inject, std::optional<bool>(true));
  EXPECT_FALSE(report.wayland_inject.has_value());
  EXPECT_EQ(compositor_asked, 4);
  EXPECT_EQ(display_asked, 1);
}

TEST(WaylandBanner, TheRowNamesTheBackendInGreenOrSaysNotAvailableInRed) {
  const std::string ready = render_permission_banner(wayland_report(true), true, "wayland");
  EXPECT_NE(ready.find("|   Wayland input:     \x1b[32mwlroots backend\x1b[0m"), std::string::npos)
      << ready;
  EXPECT_EQ(ready.find("Wayland input works on wlroots compositors"), std::string::npos);
  const std::string blocked = render_permission_banner(wayland_report(false), true, "wayland");
  EXPECT_NE(blocked.find("|   Wayland input:     \x1b[31mNOT AVAILABLE\x1b[0m"), std::string::npos)
      << blocked;
  EXPECT_NE(blocked.find("Wayland input works on wlroots compositors"), std::string::npos);
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  for (const std::string& banner : {ready, blocked}) {
    std::istringstream lines(std::regex_replace(banner, sgr, ""));
    for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.size(), 59u) << line;
  }
}

TEST(HidToEvdev, EveryUsageWithAnX11KeyHasAKeyCodeAndNoOtherDoes) {
  for (std::uint32_t usage = 0; usage < 0x400; ++usage) {
    EXPECT_EQ(hid_usage_to_evdev(usage).has_value(), hid_usage_to_key(usage).has_value())
        << std::hex << usage;
  }
  const struct {
    std::uint32_t usage;
    std::uint32_t key;
  } cases[] = {
      {0x04, KEY_A},         {0x1D, KEY_Z},        {0x1E, KEY_1},         {0x27, KEY_0},
      {0x28, KEY_ENTER},     {0x2C, KEY_SPACE},    {0x3A, KEY_F1},        {0x45, KEY_F12},
      {0x4F, KEY_RIGHT},     {0x59, KEY_KP1},      {0x62, KEY_KP0},       {0x68, KEY_F13},
      {0x73, KEY_F24},       {0xE0, KEY_LEFTCTRL}, {0xE1, KEY_LEFTSHIFT}, {0xE4, KEY_LEFTCTRL},
      {0xE5, KEY_LEFTSHIFT}, {0xE6, KEY_LEFTALT},  {0xE7, KEY_LEFTMETA}};
  for (const auto& c : cases) EXPECT_EQ(hid_usage_to_evdev(c.usage), c.key) << std::hex << c.usage;
  EXPECT_FALSE(hid_usage_to_evdev(0x66).has_value());     // Power
  EXPECT_FALSE(hid_usage_to_evdev(0x10004).has_value());  // a page number in the upper bits
}

}  // namespace
