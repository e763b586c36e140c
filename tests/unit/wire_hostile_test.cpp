// Messages as large as a page may send, made of what no rule keeps: each must get its exact
// answer. What they cost in memory and time is measured in bench/decoder_bench.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wire/wire_protocol.h"

namespace {

constexpr std::size_t kSixteenMiB = 16 * 1024 * 1024;

// `head`, then `item` `count` times joined by commas, then `tail`.
std::string joined(std::string_view head, std::string_view item, std::size_t count,
                   std::string_view tail) {
  std::string text(head);
  text.reserve(head.size() + count * (item.size() + 1) + tail.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  text += tail;
  return text;
}

// How many `item`s joined by commas fill 16 MiB.
std::size_t filling(std::string_view item) { return kSixteenMiB / (item.size() + 1); }

std::string error_of(const std::string& text) {
  const auto decoded = parse_inbound(text);
  if (decoded) return "(decoded to variant " + std::to_string(decoded->index()) + ")";
  return decoded.error().message;
}

TEST(WireHostile, SixteenMiBModsArrayIsCountedNotKept) {
  const std::size_t count = filling("true");
  const std::string flags =
      joined(R"({"kind":"rc-key","usage":4,"down":true,"mods":[)", "true", count, "]}");
  ASSERT_GE(flags.size(), kSixteenMiB - 8);
  EXPECT_EQ(error_of(flags),
            "invalid length " + std::to_string(count) + ", expected 4 elements in sequence");

  const std::string ones =
      joined(R"({"kind":"rc-key","usage":4,"down":true,"mods":[)", "1", filling("1"), "]}");
  EXPECT_EQ(error_of(ones), "invalid type: integer `1`, expected a boolean");
}

TEST(WireHostile, SixteenMiBOfUnknownMembersBeforeTheTag) {
  // Before the tag nothing says which names matter; unknown ones still need not be kept.
  const std::string text = joined("{", R"("unknown":[0])", filling(R"("unknown":[0])"),
                                  R"(,"kind":"rc-mouse-move","x":1})");
  EXPECT_EQ(error_of(text), "missing field `y`");
}

TEST(WireHostile, SixteenMiBKeyIsNoMemberName) {
  const std::string text =
      R"({")" + std::string(kSixteenMiB, 'x') + R"(":1,"kind":"rc-release-all"})";
  EXPECT_EQ(error_of(text), "(decoded to variant 6)");
}

TEST(WireHostile, MillionDuplicateNames) {
  constexpr std::size_t kMillion = 1'000'000;
  // Before and after the tag: the first repeat is the error, whatever follows it.
  EXPECT_EQ(error_of(joined(R"({"kind":"rc-mouse-move","y":0,)", R"("x":1)", kMillion, "}")),
            "duplicate field `x`");
  EXPECT_EQ(error_of(joined("{", R"("x":1)", kMillion, R"(,"kind":"rc-mouse-move","y":0})")),
            "duplicate field `x`");
  // A name the variant does not have may repeat as often as it likes.
  EXPECT_EQ(
      error_of(joined("{", R"("button":1)", kMillion, R"(,"kind":"rc-mouse-move","x":0,"y":0})")),
      "(decoded to variant 0)");
  // So may an unknown flag inside `mods`; a known one may not.
  EXPECT_EQ(error_of(joined(R"({"kind":"rc-key","usage":4,"down":true,"mods":{)", R"("hyper":1)",
                            kMillion, "}}")),
            "(decoded to variant 3)");
  EXPECT_EQ(error_of(joined(R"({"kind":"rc-key","usage":4,"down":true,"mods":{)", R"("alt":true)",
                            kMillion, "}}")),
            "duplicate field `alt`");
}

}  // namespace
