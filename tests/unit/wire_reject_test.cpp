// Texts the decoder rejects, and the one-line description with the position each gets.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "wire/wire_protocol.h"

namespace {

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

}  // namespace
