#include "permissions/permission_report.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

struct RuleCase {
  const char* name;
  PermissionReport report;
  bool blocked;
  bool wants_prompts;
  const char* json;
};

PermissionReport make(std::optional<bool> accessibility, std::optional<bool> input_monitoring,
                      std::optional<bool> x11_inject, std::optional<bool> windows_input,
                      std::string os = "linux") {
  return PermissionReport{accessibility, input_monitoring, x11_inject, windows_input,
                          std::move(os)};
}

}  // namespace

TEST(PermissionReport, RulesAndJsonForEveryShape) {
  const std::optional<bool> na;
  const RuleCase cases[] = {
      {"x11 reachable", make(na, na, true, na), false, false,
       R"({"accessibility":null,"input_monitoring":null,"x11_inject":true,"windows_input":null,"os":"linux"})"},
      {"x11 unreachable", make(na, na, false, na), true, true,
       R"({"accessibility":null,"input_monitoring":null,"x11_inject":false,"windows_input":null,"os":"linux"})"},
      {"all not applicable", make(na, na, na, na), false, false,
       R"({"accessibility":null,"input_monitoring":null,"x11_inject":null,"windows_input":null,"os":"linux"})"},
      {"input monitoring only failed", make(true, false, na, na, "macos"), false, true,
       R"({"accessibility":true,"input_monitoring":false,"x11_inject":null,"windows_input":null,"os":"macos"})"},
      {"accessibility failed", make(false, true, na, na, "macos"), true, true,
       R"({"accessibility":false,"input_monitoring":true,"x11_inject":null,"windows_input":null,"os":"macos"})"},
      {"windows input failed", make(na, na, na, false, "windows"), true, true,
       R"({"accessibility":null,"input_monitoring":null,"x11_inject":null,"windows_input":false,"os":"windows"})"},
      {"everything passed", make(true, true, true, true), false, false,
       R"({"accessibility":true,"input_monitoring":true,"x11_inject":true,"windows_input":true,"os":"linux"})"},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_blocked(c.report), c.blocked);
    EXPECT_EQ(wants_prompts(c.report), c.wants_prompts);
    EXPECT_EQ(to_json(c.report), c.json);
  }
}

TEST(PermissionReport, JsonEscapesTheOsWord) {
  const auto report =
      make(std::nullopt, std::nullopt, true, std::nullopt, "a\"b\\c\n\x01\x7f\xc3\xa9");
  EXPECT_EQ(to_json(report),
            "{\"accessibility\":null,\"input_monitoring\":null,\"x11_inject\":true,"
            "\"windows_input\":null,\"os\":\"a\\\"b\\\\c\\n\\u0001\x7f\xc3\xa9\"}");
}

TEST(PermissionReport, DefaultIsTheLinuxWordWithNothingDecided) {
  const PermissionReport report;
  EXPECT_EQ(report.os, "linux");
  EXPECT_FALSE(report.accessibility || report.input_monitoring || report.x11_inject ||
               report.windows_input);
}
