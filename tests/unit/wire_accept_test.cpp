// Texts the decoder accepts, in both forms, and the values they decode to.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/float_digits.h"
#include "support/overloaded.h"
#include "wire/wire_protocol.h"
#include "wire_decode_as.h"

namespace {

using wire_test::decode_as;

std::string describe(const std::optional<std::int64_t>& t) {
  return t ? fmt::format("{}", *t) : "none";
}

std::string describe(const Inbound& message) {
  return std::visit(Overloaded{
                        [](const MouseMove& m) {
                          return fmt::format("MouseMove x={} y={} t={}", m.x, m.y, describe(m.t));
                        },
                        [](const MouseButton& m) {
                          return fmt::format("MouseButton {} down={} x={} y={} t={}",
                                             to_string(m.button), m.down, m.x, m.y, describe(m.t));
                        },
                        [](const MouseWheel& m) {
                          return fmt::format("MouseWheel dx={} dy={} x={} y={} t={}", m.dx, m.dy,
                                             m.x, m.y, describe(m.t));
                        },
                        [](const Key& m) {
                          return fmt::format("Key usage={} down={} {} t={}", m.usage, m.down,
                                             debug_string(m.mods), describe(m.t));
                        },
                        [](const ClipSet& m) { return fmt::format("ClipSet data={:?}", m.data); },
                        [](const ClipRequest&) { return std::string("ClipRequest"); },
                        [](const ReleaseAll&) { return std::string("ReleaseAll"); },
                        [](const RequestPermissions&) { return std::string("RequestPermissions"); },
                        [](const TypeText& m) { return fmt::format("TypeText text={:?}", m.text); },
                    },
                    message);
}

struct AcceptCase {
  const char* name;
  std::string text;
  Inbound expected;
};

class WireAccepts : public ::testing::TestWithParam<AcceptCase> {};

TEST_P(WireAccepts, AsExpected) {
  const auto decoded = parse_inbound(GetParam().text);
  ASSERT_TRUE(decoded.has_value()) << GetParam().text << " -> " << decoded.error().message;
  EXPECT_TRUE(*decoded == GetParam().expected)
      << GetParam().text << "\n decoded: " << describe(*decoded)
      << "\n expected: " << describe(GetParam().expected);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kMaxFloat = std::numeric_limits<float>::max();
constexpr std::int64_t kMinT = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxT = std::numeric_limits<std::int64_t>::max();

std::string key_with_mods(const char* mods) {
  return std::string(R"({"kind":"rc-key","usage":4,"down":true,"mods":)") + mods + "}";
}
std::string move_with_x(const char* x) {
  return std::string(R"({"kind":"rc-mouse-move","y":0,"x":)") + x + "}";
}

INSTANTIATE_TEST_SUITE_P(
    Variants, WireAccepts,
    ::testing::Values(
        AcceptCase{"integers_for_float_members", R"({"kind":"rc-mouse-move","x":1,"y":0})",
                   MouseMove{1.0F, 0.0F, std::nullopt}},
        AcceptCase{
            "member_order_free_and_unknown_members_skipped_at_any_depth",
            R"({"x":0.5,"y":0.25,"kind":"rc-mouse-move","extra":[1,[2,{"a":[{"b":"c\"}"}]}]],"z":{}})",
            MouseMove{0.5F, 0.25F, std::nullopt}},
        AcceptCase{
            "button",
            R"({"kind":"rc-mouse-button","button":"middle","down":false,"x":0.1,"y":0.9,"t":7})",
            MouseButton{PointerButton::Middle, false, 0.1F, 0.9F, 7}},
        AcceptCase{"wheel_defaults", R"({"kind":"rc-mouse-wheel","x":0.5,"y":0.5})",
                   MouseWheel{0.0F, 0.0F, 0.5F, 0.5F, std::nullopt}},
        AcceptCase{"wheel", R"({"kind":"rc-mouse-wheel","dy":-2.5,"dx":1,"x":0,"y":1})",
                   MouseWheel{1.0F, -2.5F, 0.0F, 1.0F, std::nullopt}},
        AcceptCase{"key_defaults", R"({"kind":"rc-key","usage":4,"down":true})",
                   Key{4, true, KeyMods{}, std::nullopt}},
        AcceptCase{"clip_set", R"({"data":"h\u00e9\n\"x\"","kind2":"text","kind":"rc-clip-set"})",
                   ClipSet{ClipKind::Text, "h\xC3\xA9\n\"x\""}},
        AcceptCase{"clip_request", R"({"kind":"rc-clip-request"})", ClipRequest{}},
        AcceptCase{"release_all_with_members",
                   R"({"kind":"rc-release-all","anything":[{"at":"all"}],"x":"no"})", ReleaseAll{}},
        AcceptCase{"request_permissions", R"({"kind":"rc-request-permissions"})",
                   RequestPermissions{}},
        AcceptCase{"type_text", R"({"kind":"rc-type","text":"\u00e9 @\n"})",
                   TypeText{"\xC3\xA9 @\n"}},
        AcceptCase{"array_type_text", R"(["rc-type","\u20ac"])", TypeText{"\xE2\x82\xAC"}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    KeyMods, WireAccepts,
    ::testing::Values(
        AcceptCase{"shift", key_with_mods(R"({"shift":true})"),
                   Key{4, true, {true, false, false, false}, std::nullopt}},
        AcceptCase{"any_order_unknown_ignored",
                   key_with_mods(R"({"meta":true,"alt":false,"other":5,"ctrl":true})"),
                   Key{4, true, {false, true, false, true}, std::nullopt}},
        AcceptCase{"empty_object", key_with_mods("{}"), Key{4, true, {}, std::nullopt}},
        AcceptCase{"array_of_three", key_with_mods("[true,false,true]"),
                   Key{4, true, {true, false, true, false}, std::nullopt}},
        AcceptCase{"array_of_four", key_with_mods("[false,false,false,true]"),
                   Key{4, true, {false, false, false, true}, std::nullopt}},
        AcceptCase{"empty_array", key_with_mods("[]"), Key{4, true, {}, std::nullopt}},
        // Names are matched whole: a longer or NUL-extended name is another member.
        AcceptCase{"escaped_and_near_names",
                   key_with_mods(R"({"\u0073hift":true,"ctrlx":true,"alt\u0000":true})"),
                   Key{4, true, {true, false, false, false}, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Numbers, WireAccepts,
    ::testing::Values(
        AcceptCase{"largest_usage", R"({"kind":"rc-key","usage":4294967295,"down":true})",
                   Key{4294967295U, true, {}, std::nullopt}},
        AcceptCase{"null_t", R"({"kind":"rc-key","usage":0,"down":true,"t":null})",
                   Key{0, true, {}, std::nullopt}},
        AcceptCase{"negative_t", R"({"kind":"rc-key","usage":4,"down":true,"t":-5})",
                   Key{4, true, {}, -5}},
        AcceptCase{"smallest_t", R"({"kind":"rc-mouse-move","x":0,"y":0,"t":-9223372036854775808})",
                   MouseMove{0.0F, 0.0F, kMinT}},
        AcceptCase{"largest_t", R"({"kind":"rc-mouse-move","x":0,"y":0,"t":9223372036854775807})",
                   MouseMove{0.0F, 0.0F, kMaxT}},
        AcceptCase{"beyond_float_is_infinite", R"({"kind":"rc-mouse-move","x":1e39,"y":-1e39})",
                   MouseMove{kInf, -kInf, std::nullopt}},
        // The largest float, and the largest integer that rounds to it, stay finite.
        AcceptCase{
            "largest_float",
            R"({"kind":"rc-mouse-move","x":3.4028235e38,"y":340282356779733661637539395458142568447})",
            MouseMove{kMaxFloat, kMaxFloat, std::nullopt}},
        // Boost.JSON reads 1.00000017881393422 as the double just below 1 + 3 * 2^-24, which
        // would round down to 0x1.000002p0; the nearest double is that midpoint itself, which
        // rounds to even: up.
        AcceptCase{"nearest_double_then_rounded", move_with_x("1.00000017881393422"),
                   MouseMove{0x1.000004p0F, 0.0F, std::nullopt}},
        AcceptCase{"one_tenth", move_with_x("0.1"), MouseMove{0.1F, 0.0F, std::nullopt}},
        // The double is the midpoint; ties go to even.
        AcceptCase{"midpoint_ties_to_even", move_with_x("1.00000005960464477539062499"),
                   MouseMove{1.0F, 0.0F, std::nullopt}},
        AcceptCase{"negative_exponent", move_with_x("-2.5e-3"),
                   MouseMove{-0.0025F, 0.0F, std::nullopt}},
        // Integer digits beyond 64 bits are still a number for a float member.
        AcceptCase{"integer_beyond_64_bits", move_with_x("100000000000000000000"),
                   MouseMove{1e20F, 0.0F, std::nullopt}},
        AcceptCase{"integer_beyond_float", move_with_x("-340282356779733661637539395458142568448"),
                   MouseMove{-kInf, 0.0F, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Forms, WireAccepts,
    ::testing::Values(
        AcceptCase{"array_move", R"(["rc-mouse-move",0.25,0.75])",
                   MouseMove{0.25F, 0.75F, std::nullopt}},
        AcceptCase{"array_move_null_t", R"(["rc-mouse-move",0.25,0.75,null])",
                   MouseMove{0.25F, 0.75F, std::nullopt}},
        AcceptCase{"array_key_mods_object", R"(["rc-key",4,true,{"ctrl":true},12])",
                   Key{4, true, {false, true, false, false}, 12}},
        AcceptCase{"array_key_mods_array", R"(["rc-key",4,true,[false,true]])",
                   Key{4, true, {false, true, false, false}, std::nullopt}},
        AcceptCase{"array_wheel", R"(["rc-mouse-wheel",1,2,0.5,0.5])",
                   MouseWheel{1.0F, 2.0F, 0.5F, 0.5F, std::nullopt}},
        AcceptCase{"array_clip_set", R"(["rc-clip-set","text","a"])", ClipSet{ClipKind::Text, "a"}},
        AcceptCase{"array_release_all", R"(["rc-release-all"])", ReleaseAll{}},
        AcceptCase{"surrounding_whitespace", " \t\r\n{\"kind\":\"rc-release-all\"} \n",
                   ReleaseAll{}},
        AcceptCase{"whitespace_inside", R"({ "kind" : "rc-release-all" })", ReleaseAll{}},
        AcceptCase{"escaped_key_and_tag", R"({"k\u0069nd":"rc-mouse-\u006dove","\u0078":1,"y":2})",
                   MouseMove{1.0F, 2.0F, std::nullopt}},
        AcceptCase{"escaped_choice_and_data",
                   R"({"kind":"rc-clip-set","kind2":"te\u0078t","data":"\ud83d\ude00\\"})",
                   ClipSet{ClipKind::Text, "\xF0\x9F\x98\x80\\"}},
        // Members before the tag are kept by name for whichever variant it names.
        AcceptCase{"escaped_data_before_tag",
                   R"({"data":"a\tb","button":"left","kind2":"text","kind":"rc-clip-set"})",
                   ClipSet{ClipKind::Text, "a\tb"}},
        AcceptCase{
            "names_longer_than_any_member",
            R"({"kind":"rc-mouse-move","xxxxxxxxxxxxxxxxxxxx":true,"x\u0000":true,"x":1,"y":2})",
            MouseMove{1.0F, 2.0F, std::nullopt}},
        // A repeated name the variant does not have is as ignored as the name itself.
        AcceptCase{"repeated_member_of_another_variant",
                   R"({"button":1,"button":"x","button":null,"kind":"rc-mouse-move","x":1,"y":2})",
                   MouseMove{1.0F, 2.0F, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// Equality cannot tell -0.0 from 0.0.
TEST(WireDecode, TinyDecimalsRoundToSignedZero) {
  const auto tiny = decode_as<MouseMove>(R"({"kind":"rc-mouse-move","x":1e-400,"y":-1e-400})");
  EXPECT_EQ(tiny.x, 0.0F);
  EXPECT_FALSE(std::signbit(tiny.x));
  EXPECT_EQ(tiny.y, 0.0F);
  EXPECT_TRUE(std::signbit(tiny.y));
}

// The reader takes short decimals without std::from_chars; every double it makes must be the one
// from_chars makes. A floating point `usage` is described with the double's shortest digits.
TEST(WireDecode, DecimalsAreReadAsFromCharsReadsThem) {
  std::mt19937_64 random(20240607);
  std::vector<std::string> numbers = {"0.0",
                                      "-0.0",
                                      "1e22",
                                      "1e23",
                                      "9007199254740993.0",
                                      "1e-22",
                                      "1e-23",
                                      "0.1e1",
                                      "123456789012345e-22",
                                      "999999999999999e22",
                                      "1234567890123456e-5",
                                      "5e-324",
                                      "1.7976931348623157e308",
                                      "0.000000000000000000001234"};
  for (int i = 0; i < 20000; ++i) {
    const auto digits = static_cast<int>(random() % 18) + 1;
    std::string mantissa;
    for (int d = 0; d < digits; ++d) mantissa.push_back(static_cast<char>('0' + random() % 10));
    while (mantissa.size() > 1 && mantissa.front() == '0') mantissa.erase(0, 1);
    const auto point = random() % (mantissa.size() + 1);
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) about `"literal" + std::string`.
    std::string number = random() % 2 == 0 ? "-" : "";
    number.append(mantissa, 0, point);
    if (point == 0) number += "0";
    if (point < mantissa.size()) number.append(".").append(mantissa, point);
    if (random() % 2 == 0) number += fmt::format("e{}", static_cast<int>(random() % 61) - 30);
    if (number.find_first_of(".e") == std::string::npos) number += ".0";
    numbers.push_back(number);
  }
  for (const std::string& number : numbers) {
    double expected = 0;
    std::from_chars(number.data(), number.data() + number.size(), expected);
    std::string plain;
    ShortestDigits(expected).append_plain(plain);
    const auto decoded = parse_inbound(R"({"kind":"rc-key","down":true,"usage":)" + number + "}");
    ASSERT_FALSE(decoded.has_value()) << number;
    ASSERT_EQ(decoded.error().message, "invalid type: floating point `" + plain + "`, expected u32")
        << number;
  }
}

}  // namespace
