#include "wire/origin_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> entries(const OriginAllowlist& allowlist) {
  return {allowlist.entries().begin(), allowlist.entries().end()};
}

const std::vector<std::string> kBuiltIn = {
    "https://quorvane.app",
    "https://quorvane.app:443",
    "https://www.quorvane.app",
    "https://www.quorvane.app:443",
};

TEST(OriginAllowlist, BuiltInEntriesOnly) {
  EXPECT_EQ(entries(build_origin_allowlist({})), kBuiltIn);
}

TEST(OriginAllowlist, ValuesAreTrimmedLowerCasedAndDeduplicated) {
  const auto allowlist = build_origin_allowlist({
      "  HTTP://LocalHost:5173 \t",
      "",
      "   ",
      "\xE2\x80\x83\xC2\xA0http://dev.example\xE3\x80\x80\n",  // em space, nbsp, ideographic space
      "http://localhost:5173",
      "https://QUORVANE.app",
      "http://Caf\xC3\x89.example",  // non-ASCII letters keep their case
      "*",
  });
  std::vector<std::string> expected = kBuiltIn;
  expected.insert(expected.begin(), {"*", "http://caf\xC3\x89.example", "http://dev.example",
                                     "http://localhost:5173"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(allowlist), expected);
}

struct GateCase {
  const char* name;
  std::optional<std::string> origin;
  std::optional<std::string> sec_websocket_origin;
  OriginVerdict verdict;
};

class OriginGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(OriginGate, Judges) {
  const auto allowlist =
      build_origin_allowlist({" HTTP://LocalHost:5173 ", "null", "http://[::1]:8080"});
  const GateCase& c = GetParam();
  OriginHeaders headers;
  if (c.origin) headers.origin = *c.origin;
  if (c.sec_websocket_origin) headers.sec_websocket_origin = *c.sec_websocket_origin;
  EXPECT_EQ(judge_origin(headers, allowlist), c.verdict);
  EXPECT_EQ(check_origin(headers, allowlist, false), c.verdict == OriginVerdict::Admitted);
  EXPECT_TRUE(check_origin(headers, allowlist, true));  // allow-all admits whatever came
}

using O = std::optional<std::string>;
constexpr auto kIn = OriginVerdict::Admitted;
constexpr auto kNoHeader = OriginVerdict::NoUsableHeader;
constexpr auto kOut = OriginVerdict::NotAllowed;

INSTANTIATE_TEST_SUITE_P(
    Headers, OriginGate,
    ::testing::Values(
        GateCase{"built_in", O{"https://quorvane.app"}, {}, kIn},
        GateCase{"built_in_www", O{"https://www.quorvane.app"}, {}, kIn},
        GateCase{"built_in_upper_case", O{"HTTPS://QUORVANE.APP"}, {}, kIn},
        GateCase{"built_in_port_443", O{"https://www.quorvane.app:443"}, {}, kIn},
        GateCase{"built_in_other_port", O{"https://quorvane.app:8443"}, {}, kOut},
        GateCase{"http_scheme", O{"http://quorvane.app"}, {}, kOut},
        GateCase{"allowed_prefix_only", O{"https://quorvane.app.evil.example"}, {}, kOut},
        GateCase{"allowed_suffix_only", O{"https://evil.quorvane.app"}, {}, kOut},
        GateCase{"trailing_slash", O{"https://quorvane.app/"}, {}, kOut},
        GateCase{"added_any_case_with_spaces", O{" \thttp://LOCALHOST:5173\t "}, {}, kIn},
        GateCase{"added_ipv6", O{"http://[::1]:8080"}, {}, kIn},
        GateCase{"null_even_when_added", O{"null"}, {}, kOut},
        GateCase{"null_any_case", O{" NuLl "}, {}, kOut}, GateCase{"empty", O{""}, {}, kOut},
        GateCase{"only_spaces", O{"   "}, {}, kOut}, GateCase{"no_header", {}, {}, kNoHeader},
        GateCase{"sec_websocket_origin_fallback", {}, O{"https://quorvane.app"}, kIn},
        GateCase{"sec_websocket_origin_not_allowed", {}, O{"https://evil.example"}, kOut},
        GateCase{"origin_wins_over_sec", O{"https://evil.example"}, O{"https://quorvane.app"},
                 kOut},
        GateCase{"non_ascii_origin_no_fallback", O{"https://quorvan\xC3\xA9.app"},
                 O{"https://quorvane.app"}, kNoHeader},
        GateCase{"control_byte", O{"https://quorvane.app\x01"}, {}, kNoHeader},
        GateCase{"del_byte", O{"https://quorvane.app\x7F"}, {}, kNoHeader},
        GateCase{"line_feed", O{"https://quorvane.app\n"}, {}, kNoHeader},
        GateCase{"tab_is_usable_and_trimmed", O{"\thttps://quorvane.app\t"}, {}, kIn}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OriginGateConstants, RejectionIsA403WithA28ByteBody) {
  constexpr std::string_view head = "HTTP/1.1 403 Forbidden\r\n\r\n";
  ASSERT_TRUE(kOriginRejectedResponse.starts_with(head));
  EXPECT_EQ(kOriginRejectedResponse.substr(head.size()), "rc-stub: origin not allowed\n");
  EXPECT_EQ(kOriginRejectedResponse.size() - head.size(), 28U);
}

}  // namespace
