#include "main/wire_protocol.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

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

// ---------------------------------------------------------------------------------------------
// Accepted texts

TEST(WireDecode, IntegersAreAcceptedForFloatMembers) {
  const auto m = decode_as<MouseMove>(R"({"kind":"rc-mouse-move","x":1,"y":0})");
  EXPECT_EQ(m.x, 1.0F);
  EXPECT_EQ(m.y, 0.0F);
  EXPECT_FALSE(m.t.has_value());
}

TEST(WireDecode, MemberOrderIsFreeAndUnknownMembersAreSkippedAtAnyDepth) {
  const auto m = decode_as<MouseMove>(
      R"({"x":0.5,"y":0.25,"kind":"rc-mouse-move","extra":[1,[2,{"a":[{"b":"c\"}"}]}]],"z":{}})");
  EXPECT_EQ(m.x, 0.5F);
  EXPECT_EQ(m.y, 0.25F);
}

TEST(WireDecode, EveryVariantInObjectForm) {
  const auto b = decode_as<MouseButton>(
      R"({"kind":"rc-mouse-button","button":"middle","down":false,"x":0.1,"y":0.9,"t":7})");
  EXPECT_EQ(b.button, PointerButton::Middle);
  EXPECT_FALSE(b.down);
  EXPECT_EQ(b.x, 0.1F);
  EXPECT_EQ(b.y, 0.9F);
  EXPECT_EQ(b.t, 7);

  const auto w = decode_as<MouseWheel>(R"({"kind":"rc-mouse-wheel","x":0.5,"y":0.5})");
  EXPECT_EQ(w.dx, 0.0F);
  EXPECT_EQ(w.dy, 0.0F);
  const auto w2 =
      decode_as<MouseWheel>(R"({"kind":"rc-mouse-wheel","dy":-2.5,"dx":1,"x":0,"y":1})");
  EXPECT_EQ(w2.dx, 1.0F);
  EXPECT_EQ(w2.dy, -2.5F);

  const auto k = decode_as<Key>(R"({"kind":"rc-key","usage":4,"down":true})");
  EXPECT_EQ(k.usage, 4U);
  EXPECT_TRUE(k.down);
  EXPECT_EQ(k.mods, KeyMods{});

  const auto c =
      decode_as<ClipSet>(R"({"data":"h\u00e9\n\"x\"","kind2":"text","kind":"rc-clip-set"})");
  EXPECT_EQ(c.kind2, ClipKind::Text);
  EXPECT_EQ(c.data, "h\xC3\xA9\n\"x\"");

  decode_as<ClipRequest>(R"({"kind":"rc-clip-request"})");
  decode_as<ReleaseAll>(R"({"kind":"rc-release-all","anything":[{"at":"all"}],"x":"no"})");
  decode_as<RequestPermissions>(R"({"kind":"rc-request-permissions"})");
}

TEST(WireDecode, KeyModsFromObjectAndArray) {
  struct Case {
    const char* mods;
    KeyMods expected;
  };
  const Case cases[] = {
      {R"({"shift":true})", {true, false, false, false}},
      {R"({"meta":true,"alt":false,"other":5,"ctrl":true})", {false, true, false, true}},
      {R"({})", {}},
      {R"([true,false,true])", {true, false, true, false}},
      {R"([false,false,false,true])", {false, false, false, true}},
      {R"([])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mods);
    const auto k = decode_as<Key>(std::string(R"({"kind":"rc-key","usage":4,"down":true,"mods":)") +
                                  c.mods + "}");
    EXPECT_EQ(k.mods, c.expected);
  }
}

TEST(WireDecode, NumberLimits) {
  EXPECT_EQ(decode_as<Key>(R"({"kind":"rc-key","usage":4294967295,"down":true})").usage,
            4294967295U);
  EXPECT_EQ(decode_as<Key>(R"({"kind":"rc-key","usage":0,"down":true,"t":null})").usage, 0U);
  EXPECT_EQ(decode_as<Key>(R"({"kind":"rc-key","usage":4,"down":true,"t":-5})").t, -5);
  EXPECT_EQ(
      decode_as<MouseMove>(R"({"kind":"rc-mouse-move","x":0,"y":0,"t":-9223372036854775808})").t,
      std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(
      decode_as<MouseMove>(R"({"kind":"rc-mouse-move","x":0,"y":0,"t":9223372036854775807})").t,
      std::numeric_limits<std::int64_t>::max());

  const auto big = decode_as<MouseMove>(R"({"kind":"rc-mouse-move","x":1e39,"y":-1e39})");
  EXPECT_EQ(big.x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(big.y, -std::numeric_limits<float>::infinity());
  // The largest float, and the largest integer that rounds to it, stay finite.
  const auto edge = decode_as<MouseMove>(
      R"({"kind":"rc-mouse-move","x":3.4028235e38,"y":340282356779733661637539395458142568447})");
  EXPECT_EQ(edge.x, std::numeric_limits<float>::max());
  EXPECT_EQ(edge.y, std::numeric_limits<float>::max());
  const auto tiny = decode_as<MouseMove>(R"({"kind":"rc-mouse-move","x":1e-400,"y":-1e-400})");
  EXPECT_EQ(tiny.x, 0.0F);
  EXPECT_TRUE(std::signbit(tiny.y));
}

// Boost.JSON reads 1.00000017881393422 as the double just below 1 + 3 * 2^-24,
// which would round down to 0x1.000002p0; the nearest double is that midpoint
// itself, which rounds to even: up.
TEST(WireDecode, DecimalsAreReadAsTheNearestDoubleThenRounded) {
  struct Case {
    const char* text;
    float expected;
  };
  const Case cases[] = {
      {"1.00000017881393422", 0x1.000004p0F},
      {"0.1", 0.1F},
      {"1.00000005960464477539062499", 1.0F},  // the double is the midpoint; ties go to even
      {"-2.5e-3", -0.0025F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m =
        decode_as<MouseMove>(std::string(R"({"kind":"rc-mouse-move","y":0,"x":)") + c.text + "}");
    EXPECT_EQ(m.x, c.expected);
  }
  // Integer digits beyond 64 bits are still a number for a float member.
  EXPECT_EQ(decode_as<MouseMove>(R"({"kind":"rc-mouse-move","x":100000000000000000000,"y":0})").x,
            1e20F);
  EXPECT_EQ(decode_as<MouseMove>(
                R"({"kind":"rc-mouse-move","x":-340282356779733661637539395458142568448,"y":0})")
                .x,
            -std::numeric_limits<float>::infinity());
}

TEST(WireDecode, ArrayForm) {
  const auto m = decode_as<MouseMove>(R"(["rc-mouse-move",0.25,0.75])");
  EXPECT_EQ(m.x, 0.25F);
  EXPECT_EQ(m.y, 0.75F);
  EXPECT_EQ(decode_as<MouseMove>(R"(["rc-mouse-move",0.25,0.75,null])").t, std::nullopt);
  const auto k = decode_as<Key>(R"(["rc-key",4,true,{"ctrl":true},12])");
  EXPECT_TRUE(k.mods.ctrl);
  EXPECT_EQ(k.t, 12);
  EXPECT_TRUE(decode_as<Key>(R"(["rc-key",4,true,[false,true]])").mods.ctrl);
  const auto w = decode_as<MouseWheel>(R"(["rc-mouse-wheel",1,2,0.5,0.5])");
  EXPECT_EQ(w.dx, 1.0F);
  EXPECT_EQ(w.dy, 2.0F);
  EXPECT_EQ(decode_as<ClipSet>(R"(["rc-clip-set","text","a"])").data, "a");
  decode_as<ReleaseAll>(R"(["rc-release-all"])");
}

TEST(WireDecode, SurroundingWhitespaceIsAllowed) {
  decode_as<ReleaseAll>(" \t\r\n{\"kind\":\"rc-release-all\"} \n");
  decode_as<ReleaseAll>(R"({ "kind" : "rc-release-all" })");
}

TEST(WireDecode, EscapedKeysAndTagsAreAssembled) {
  const auto m = decode_as<MouseMove>(R"({"k\u0069nd":"rc-mouse-\u006dove","\u0078":1,"y":2})");
  EXPECT_EQ(m.x, 1.0F);
  const auto c =
      decode_as<ClipSet>(R"({"kind":"rc-clip-set","kind2":"te\u0078t","data":"\ud83d\ude00\\"})");
  EXPECT_EQ(c.data, "\xF0\x9F\x98\x80\\");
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
    "`rc-clip-request`, `rc-release-all`, `rc-request-permissions`";

std::string with(const char* text, const char* tail) { return std::string(text) + tail; }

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
            "invalid length 5, expected 4 elements in sequence"}),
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
  EXPECT_EQ(encode_outbound(outbound::Hello{x11_ready()}),
            R"({"kind":"rc-hello","version":"0.2.2","caps":["mouse","keyboard","clipboard"],)"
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
