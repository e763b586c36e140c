#include "wire/wire_protocol.h"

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

namespace {

template <class T>
T decode_as(std::string_view text) {
  auto decoded = parse_inbound(text);
  if (!decoded) {
    ADD_FAILURE() << text << " -> " << decoded.error().message;
    return T{};
  }
  if (!std::holds_alternative<T>(*decoded)) {
    ADD_FAILURE() << text << " decoded to variant " << decoded->index();
    return T{};
  }
  return std::get<T>(*decoded);
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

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

// ---------------------------------------------------------------------------------------------
// Accepted texts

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

// ---------------------------------------------------------------------------------------------
// Rejected texts

struct RejectCase {
  const char* name;
  std::string text;
  std::string error;
};

class WireRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(WireRejects, WithDescription) {
  const auto decoded = parse_inbound(GetParam().text);
  ASSERT_FALSE(decoded.has_value()) << GetParam().text;
  EXPECT_EQ(decoded.error().message, GetParam().error) << GetParam().text;
}

constexpr const char* kTagChoices =
    "one of `rc-mouse-move`, `rc-mouse-button`, `rc-mouse-wheel`, `rc-key`, "
    "`rc-clip-set`, "
    "`rc-clip-request`, `rc-release-all`, `rc-request-permissions`, `rc-type`";

std::string with(const char* text, const char* tail) { return std::string(text) + tail; }

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Positions are the 1-based line and byte column of the last character read
// when the problem showed: the offending character itself, or the last one of
// the input at its end.
INSTANTIATE_TEST_SUITE_P(
    Reader, WireRejects,
    ::testing::Values(
        RejectCase{"empty", "", "incomplete JSON at line 1 column 0"},
        RejectCase{"unterminated", "{", "incomplete JSON at line 1 column 1"},
        RejectCase{"unterminated_after_newline", "{\"kind\":\"rc-release-all\"\n",
                   "incomplete JSON at line 1 column 25"},
        RejectCase{"missing_colon", R"({"kind" 5})", "syntax error at line 1 column 9"},
        RejectCase{"missing_value_line_3", "{\"kind\":\"rc-mouse-move\",\n\"x\":1,\n\"y\":}",
                   "syntax error at line 3 column 5"},
        RejectCase{"trailing_comma", R"({"kind":"rc-release-all",})",
                   "syntax error at line 1 column 26"},
        RejectCase{"bad_escape", R"({"kind":"rc-release-all","z":"\x"})",
                   "syntax error at line 1 column 32"},
        RejectCase{"raw_newline_in_string", "{\"kind\":\"rc-\n\"}",
                   "syntax error at line 1 column 13"},
        RejectCase{"invalid_utf8", "{\"kind\":\"rc-release-all\",\"z\":\"\xC3\x28\"}",
                   "syntax error at line 1 column 32"},
        RejectCase{"trailing_letter", R"({"kind":"rc-release-all"}x)",
                   "extra data at line 1 column 26"},
        RejectCase{"trailing_second_message", "{\"kind\":\"rc-release-all\"} \n {}",
                   "extra data at line 2 column 2"},
        RejectCase{"number_beyond_double", R"({"kind":"rc-mouse-move","x":1e400,"y":0})",
                   "number out of range at line 1 column 34"},
        RejectCase{"negative_number_beyond_double", R"(["rc-mouse-move",-2e308])",
                   "number out of range at line 1 column 24"},
        RejectCase{"too_deep",
                   with(R"({"kind":"rc-release-all","z":)",
                        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]"
                        "]]]]]]]]]]}"),
                   "too deep at line 1 column 61"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Tag, WireRejects,
    ::testing::Values(
        RejectCase{"tag_in_capitals", R"({"kind":"RC-MOUSE-MOVE","x":1,"y":0})",
                   with("unknown variant `RC-MOUSE-MOVE`, expected ", kTagChoices) +
                       " at line 1 column 23"},
        RejectCase{"only_unknown_tag", R"({"kind":"nope"})",
                   with("unknown variant `nope`, expected ", kTagChoices) + " at line 1 column 14"},
        // The tag is judged as soon as it is read, before a later syntax error.
        RejectCase{"unknown_tag_then_garbage", "{\"kind\":\"x\" garbage",
                   with("unknown variant `x`, expected ", kTagChoices) + " at line 1 column 11"},
        // Controls in the value are escaped: the description stays on one line.
        RejectCase{"tag_with_line_feed", R"({"kind":"rc-key\n\"x\""})",
                   with(R"(unknown variant `rc-key\n"x"`, expected )", kTagChoices) +
                       " at line 1 column 23"},
        RejectCase{"no_kind", R"({"x":1,"y":2})", "missing field `kind` at line 1 column 13"},
        RejectCase{"no_kind_multiline", "{\n}", "missing field `kind` at line 2 column 1"},
        RejectCase{"repeated_kind", R"({"kind":"rc-mouse-move","kind":"rc-key"})",
                   "duplicate field `kind` at line 1 column 30"},
        RejectCase{"numeric_kind", R"({"kind":0})",
                   "invalid type: integer `0`, expected variant identifier at "
                   "line 1 column 10"},
        RejectCase{"object_kind", R"({"kind":{"a":1}})",
                   "invalid type: map, expected variant identifier at line 1 "
                   "column 9"},
        RejectCase{"null_kind", R"({"kind":null})",
                   "invalid type: null, expected variant identifier at line 1 "
                   "column 12"},
        RejectCase{"empty_array", "[]", "missing field `kind` at line 1 column 2"},
        RejectCase{"array_numeric_tag", "[5]",
                   "invalid type: integer `5`, expected variant identifier at "
                   "line 1 column 3"},
        RejectCase{
            "array_unknown_tag", R"(["rc-nothing",1])",
            with("unknown variant `rc-nothing`, expected ", kTagChoices) + " at line 1 column 13"},
        RejectCase{"top_level_integer", "5",
                   "invalid type: integer `5`, expected internally tagged enum "
                   "Inbound at line 1 "
                   "column 1"},
        RejectCase{"top_level_string", R"("rc-release-all")",
                   "invalid type: string \"rc-release-all\", expected "
                   "internally tagged enum "
                   "Inbound at line 1 column 16"},
        RejectCase{"top_level_null", " null",
                   "invalid type: null, expected internally tagged enum "
                   "Inbound at line 1 column 5"},
        RejectCase{"top_level_bool", "false",
                   "invalid type: boolean `false`, expected internally tagged "
                   "enum Inbound at "
                   "line 1 column 5"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Members, WireRejects,
    ::testing::Values(
        RejectCase{"move_without_y", R"({"kind":"rc-mouse-move","x":1})", "missing field `y`"},
        RejectCase{"wheel_without_x", R"({"kind":"rc-mouse-wheel","y":0,"dx":1})",
                   "missing field `x`"},
        RejectCase{"first_missing_in_declaration_order", R"({"kind":"rc-mouse-button","y":0})",
                   "missing field `button`"},
        RejectCase{"clip_set_without_kind2", R"({"kind":"rc-clip-set","data":"x"})",
                   "missing field `kind2`"},
        RejectCase{"type_without_text", R"({"kind":"rc-type","data":"x"})", "missing field `text`"},
        RejectCase{"type_text_not_a_string", R"({"kind":"rc-type","text":["a"]})",
                   "invalid type: sequence, expected a string"},
        RejectCase{"kind2_html", R"({"kind":"rc-clip-set","kind2":"html","data":"x"})",
                   "unknown variant `html`, expected `text`"},
        RejectCase{"button_unknown",
                   R"({"kind":"rc-mouse-button","button":"Left","down":true,"x":0,"y":0})",
                   "unknown variant `Left`, expected one of `left`, `right`, "
                   "`middle`"},
        RejectCase{"button_number",
                   R"({"kind":"rc-mouse-button","button":1,"down":true,"x":0,"y":0})",
                   "invalid type: integer `1`, expected variant identifier"},
        RejectCase{"duplicate_x", R"({"kind":"rc-mouse-move","x":1,"x":2,"y":0})",
                   "duplicate field `x`"},
        // Members are judged in the order they appear; the missing check comes
        // last.
        RejectCase{"first_bad_member_wins", R"({"y":"a","kind":"rc-mouse-move","x":true})",
                   "invalid type: string \"a\", expected f32"},
        RejectCase{"x_string_escaped",
                   R"({"kind":"rc-mouse-move","x":"a\"b\n\u0001\u007f\\","y":0})",
                   R"(invalid type: string "a\"b\n\u{1}\u{7f}\\", expected f32)"},
        RejectCase{"x_null", R"({"kind":"rc-mouse-move","x":null,"y":0})",
                   "invalid type: null, expected f32"},
        RejectCase{"x_array", R"({"kind":"rc-mouse-move","x":[1],"y":0})",
                   "invalid type: sequence, expected f32"},
        RejectCase{"usage_decimal", R"({"kind":"rc-key","usage":4.0,"down":true})",
                   "invalid type: floating point `4.0`, expected u32"},
        RejectCase{"usage_exponent", R"({"kind":"rc-key","usage":1e2,"down":true})",
                   "invalid type: floating point `100.0`, expected u32"},
        RejectCase{"usage_negative", R"({"kind":"rc-key","usage":-1,"down":true})",
                   "invalid value: integer `-1`, expected u32"},
        RejectCase{"usage_too_large", R"({"kind":"rc-key","usage":4294967296,"down":true})",
                   "invalid value: integer `4294967296`, expected u32"},
        RejectCase{"usage_beyond_64_bits",
                   R"({"kind":"rc-key","usage":99999999999999999999,"down":true})",
                   "invalid value: integer `99999999999999999999`, expected u32"},
        RejectCase{"usage_string", R"({"kind":"rc-key","usage":"4","down":true})",
                   "invalid type: string \"4\", expected u32"},
        RejectCase{"down_number", R"({"kind":"rc-key","usage":4,"down":1})",
                   "invalid type: integer `1`, expected a boolean"},
        RejectCase{"t_decimal", R"({"kind":"rc-key","usage":4,"down":true,"t":1.5})",
                   "invalid type: floating point `1.5`, expected i64"},
        RejectCase{"t_small_decimal", R"({"kind":"rc-mouse-move","x":0,"y":0,"t":-1.5e-7})",
                   "invalid type: floating point `-0.00000015`, expected i64"},
        RejectCase{"t_too_large",
                   R"({"kind":"rc-key","usage":4,"down":true,"t":9223372036854775808})",
                   "invalid value: integer `9223372036854775808`, expected i64"},
        RejectCase{"t_too_small",
                   R"({"kind":"rc-key","usage":4,"down":true,"t":-9223372036854775809})",
                   "invalid value: integer `-9223372036854775809`, expected i64"},
        RejectCase{"t_bool", R"({"kind":"rc-mouse-move","x":0,"y":0,"t":true})",
                   "invalid type: boolean `true`, expected i64"},
        RejectCase{"data_number", R"({"kind":"rc-clip-set","kind2":"text","data":1.25})",
                   "invalid type: floating point `1.25`, expected a string"},
        RejectCase{"data_object", R"({"kind":"rc-clip-set","kind2":"text","data":{}})",
                   "invalid type: map, expected a string"},
        RejectCase{"mods_null", R"({"kind":"rc-key","usage":4,"down":true,"mods":null})",
                   "invalid type: null, expected struct KeyMods"},
        RejectCase{"mods_string", R"({"kind":"rc-key","usage":4,"down":true,"mods":"shift"})",
                   "invalid type: string \"shift\", expected struct KeyMods"},
        RejectCase{"mods_flag_number",
                   R"({"kind":"rc-key","usage":4,"down":true,"mods":{"shift":1}})",
                   "invalid type: integer `1`, expected a boolean"},
        RejectCase{"mods_flag_nested", R"({"kind":"rc-key","usage":4,"down":true,"mods":[[true]]})",
                   "invalid type: sequence, expected a boolean"},
        RejectCase{"mods_duplicate",
                   R"({"kind":"rc-key","usage":4,"down":true,"mods":{"alt":true,"alt":true}})",
                   "duplicate field `alt`"},
        RejectCase{
            "mods_fifth_entry",
            R"({"kind":"rc-key","usage":4,"down":true,"mods":[true,false,true,false,false]})",
            "invalid length 5, expected 4 elements in sequence"},
        RejectCase{"mods_entries_decoded_before_length",
                   R"({"kind":"rc-key","usage":4,"down":true,"mods":[true,true,true,true,1]})",
                   "invalid length 5, expected 4 elements in sequence"},
        // A repeat is a problem where it stands: after an earlier bad member, before a later one.
        RejectCase{"bad_member_before_repeat", R"({"x":1,"y":"a","x":2,"kind":"rc-mouse-move"})",
                   "invalid type: string \"a\", expected f32"},
        RejectCase{"repeat_before_bad_member", R"({"x":1,"x":2,"y":"a","kind":"rc-mouse-move"})",
                   "duplicate field `x`"},
        RejectCase{
            "bad_flag_before_repeat",
            R"({"kind":"rc-key","usage":4,"down":true,"mods":{"alt":true,"shift":1,"alt":false}})",
            "invalid type: integer `1`, expected a boolean"},
        RejectCase{
            "repeated_flag_before_bad_one",
            R"({"kind":"rc-key","usage":4,"down":true,"mods":{"alt":true,"alt":false,"shift":1}})",
            "duplicate field `alt`"},
        RejectCase{"repeated_mods",
                   R"({"kind":"rc-key","usage":4,"down":true,"mods":{},"mods":[1]})",
                   "duplicate field `mods`"},
        RejectCase{"first_of_a_repeated_member_judged",
                   R"({"usage":-1,"kind":"rc-key","usage":"4","down":true})",
                   "invalid value: integer `-1`, expected u32"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where the reader stopped is found again by reading up to the failing 4 KiB chunk at once and
// that chunk byte by byte; these problems lie in later chunks and at their edges.
std::string bad_escape_at(std::size_t offset) {
  const std::string head = R"({"kind":"rc-release-all","z":")";
  return head + std::string(offset - head.size() - 1, 'a') + R"(\x"})";
}
// The parser compares `true` as a whole when it holds the four bytes, but the position is the
// first byte that cannot belong to it.
std::string bad_literal_at(std::size_t offset) {
  const std::string head = R"({"kind":"rc-release-all","z":)";
  return head + std::string(offset - head.size() - 3, ' ') + "trux}";
}

INSTANTIATE_TEST_SUITE_P(
    FarPositions, WireRejects,
    ::testing::Values(
        RejectCase{"last_byte_of_first_chunk", bad_escape_at(4095),
                   "syntax error at line 1 column 4096"},
        RejectCase{"first_byte_of_second_chunk", bad_escape_at(4096),
                   "syntax error at line 1 column 4097"},
        RejectCase{"second_byte_of_second_chunk", bad_escape_at(4097),
                   "syntax error at line 1 column 4098"},
        RejectCase{"third_chunk", bad_escape_at(10000), "syntax error at line 1 column 10001"},
        RejectCase{"literal_in_first_chunk", bad_literal_at(4000),
                   "syntax error at line 1 column 4001"},
        RejectCase{"literal_across_chunks", bad_literal_at(4096),
                   "syntax error at line 1 column 4097"},
        RejectCase{"many_lines",
                   "{\"kind\":\"rc-release-all\"," + std::string(3000, '\n') +
                       "\"z\":" + std::string(2000, ' ') + "}",
                   "syntax error at line 3001 column 2005"},
        RejectCase{
            "unknown_tag", std::string(5000, ' ') + R"({"kind":"nope"})",
            with("unknown variant `nope`, expected ", kTagChoices) + " at line 1 column 5014"},
        RejectCase{
            "repeated_tag",
            R"({"kind":"rc-release-all","z":")" + std::string(6000, 'a') + R"(","kind":"x"})",
            "duplicate field `kind` at line 1 column 6038"},
        RejectCase{"missing_tag", "{" + repeat(R"("a":1,)", 2000) + R"("b":2})",
                   "missing field `kind` at line 1 column 12007"},
        RejectCase{"incomplete", R"({"kind":"rc-release-all","z":")" + std::string(9000, 'a'),
                   "incomplete JSON at line 1 column 9030"},
        RejectCase{"extra_data", R"({"kind":"rc-release-all"})" + repeat(" \n", 3000) + "x",
                   "extra data at line 3001 column 1"}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    ArrayForm, WireRejects,
    ::testing::Values(RejectCase{"move_too_short", R"(["rc-mouse-move",0.25])",
                                 "invalid length 1, expected struct variant "
                                 "Inbound::MouseMove with 3 elements"},
                      RejectCase{"wheel_only_defaults", R"(["rc-mouse-wheel",1,2])",
                                 "invalid length 2, expected struct variant "
                                 "Inbound::MouseWheel with 5 elements"},
                      RejectCase{"move_too_long", R"(["rc-mouse-move",0.25,0.75,null,1])",
                                 "invalid length 4, expected 3 elements in sequence"},
                      RejectCase{"clip_set_too_long", R"(["rc-clip-set","text","a","b"])",
                                 "invalid length 3, expected 2 elements in sequence"},
                      RejectCase{"member_less_variant_with_element", R"(["rc-release-all",{}])",
                                 "invalid length 1, expected 0 elements in sequence"},
                      // Elements are decoded before their count is judged.
                      RejectCase{"bad_element_before_length", R"(["rc-mouse-move","a",1,2,3])",
                                 "invalid type: string \"a\", expected f32"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Encoding

PermissionReport x11_ready() {
  PermissionReport report;
  report.x11_inject = true;
  return report;
}

TEST(WireEncode, Greeting) {
  EXPECT_EQ(
      encode_outbound(outbound::Hello{x11_ready()}),
      R"({"kind":"rc-hello","version":"0.2.2","caps":["mouse","keyboard","clipboard","text"],)"
      R"("permissions":{"accessibility":null,"input_monitoring":null,"x11_inject":true,)"
      R"("windows_input":null,"os":"linux"}})");
}

TEST(WireEncode, PermissionsAndError) {
  PermissionReport blocked;
  blocked.x11_inject = false;
  EXPECT_EQ(encode_outbound(outbound::Permissions{blocked}),
            R"({"kind":"rc-permissions","permissions":{"accessibility":null,)"
            R"("input_monitoring":null,"x11_inject":false,"windows_input":null,"os":"linux"}})");
  EXPECT_EQ(encode_outbound(outbound::Error{"inject_failed", "xdo \"key\" failed\n"}),
            R"({"kind":"rc-error","code":"inject_failed","message":"xdo \"key\" failed\n"})");
}

TEST(WireEncode, ClipValueEscaping) {
  struct Case {
    std::string data;
    std::string json;
  };
  const Case cases[] = {
      {"hello", R"("hello")"},
      {"say \"hi\"\nand caf\xC3\xA9", R"("say \"hi\"\nand caf)"
                                      "\xC3\xA9\""},
      {"\\ \b\f\r\t", R"("\\ \b\f\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode_outbound(outbound::ClipValue{c.data}),
              R"({"kind":"rc-clip-value","kind2":"text","data":)" + c.json + "}");
  }
}

// What the stub writes, the page's side reads back: a clip value survives as a
// clip-set text.
TEST(WireEncode, ClipTextRoundTrips) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  std::string reply = encode_outbound(outbound::ClipValue{all});
  reply.replace(reply.find("rc-clip-value"), 13, "rc-clip-set");
  EXPECT_EQ(decode_as<ClipSet>(reply).data, all);
}

}  // namespace
