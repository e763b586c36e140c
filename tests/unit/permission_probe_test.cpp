#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "permission_rules.h"
#include "support/scoped_env.h"

namespace {

using testing_support::ScopedEnv;

struct EnvironmentCase {
  const char* name;
  std::optional<std::string_view> session;
  std::optional<std::string_view> display;
  bool display_answer;
  bool asks_display;
  bool passed;
};

}  // namespace

TEST(ProbeRules, EnvironmentDecidesBeforeTheDisplay) {
  const std::nullopt_t unset = std::nullopt;
  const EnvironmentCase cases[] = {
      {"wayland with display", "wayland", ":0", true, false, false},
      {"Wayland mixed case", "Wayland", ":0", true, false, false},
      {"WAYLAND upper case", "WAYLAND", ":0", true, false, false},
      {"wayland without display", "wayland", unset, true, false, false},
      {"leading space is not wayland", " wayland", ":0", true, true, true},
      {"trailing space is not wayland", "wayland ", ":0", true, true, true},
      {"prefix is not wayland", "waylan", ":0", true, true, true},
      {"x11 without display", "x11", unset, true, false, false},
      {"tty without display", "tty", unset, true, false, false},
      {"nothing set", unset, unset, true, false, false},
      {"empty display", "x11", "", true, false, false},
      {"x11 display accepts", "x11", ":0", true, true, true},
      {"display refuses", "x11", ":0", false, true, false},
      {"no session type, display accepts", unset, ":7", true, true, true},
  };
  for (const EnvironmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    int asked = 0;
    const PermissionReport report = decide_permissions(ProbeEnvironment{c.session, c.display}, [&] {
      ++asked;
      return c.display_answer;
    });
    EXPECT_EQ(asked, c.asks_display ? 1 : 0);
    EXPECT_EQ(report.x11_inject, std::optional<bool>(c.passed));
    EXPECT_EQ(report.os, "linux");
    EXPECT_FALSE(report.accessibility.has_value());
    EXPECT_FALSE(report.input_monitoring.has_value());
    EXPECT_FALSE(report.windows_input.has_value());
  }
}

TEST(ProbeRules, VariablesThatAreNotUtf8CountAsUnset) {
  const struct {
    const char* value;
    bool usable;
  } cases[] = {
      {":0", true},
      {"", true},
      {"\xc3\xa9:0", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff:0", false},
      {":0\x80", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.value)));
    ScopedEnv display("DISPLAY", c.value);
    ScopedEnv session("XDG_SESSION_TYPE", c.value);
    const ProbeEnvironment env = read_probe_environment();
    EXPECT_EQ(env.display.has_value(), c.usable);
    EXPECT_EQ(env.xdg_session_type.has_value(), c.usable);
    if (c.usable) {
      EXPECT_EQ(*env.display, c.value);
    }
  }
  ScopedEnv display("DISPLAY", nullptr);
  EXPECT_FALSE(read_probe_environment().display.has_value());
}
