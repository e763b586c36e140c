#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "support/log_line.h"

using namespace logging;
using namespace std::chrono;

namespace {

// 2025-03-14T09:26:53.589793Z
const system_clock::time_point kPi =
    system_clock::time_point(seconds(1741944413)) + microseconds(589793);

std::string line(Level level, std::string_view message, std::initializer_list<Field> fields,
                 bool colour = false) {
  std::string out;
  append_line(out, kPi, level, message, fields, colour);
  return out;
}

std::string float_text(double v) {
  std::string out;
  append_float(out, v);
  return out;
}
std::string float_text(float v) {
  std::string out;
  append_float(out, v);
  return out;
}

}  // namespace

TEST(LogLine, PlainLayout) {
  EXPECT_EQ(line(Level::Info, "quorvane-rc-stub listening (localhost only)",
                 {{"addr", Display{"127.0.0.1:8765"}}}),
            "2025-03-14T09:26:53.589793Z  INFO quorvane-rc-stub listening (localhost only) "
            "addr=127.0.0.1:8765\n");
  EXPECT_EQ(line(Level::Trace, "m", {}), "2025-03-14T09:26:53.589793Z TRACE m\n");
  EXPECT_EQ(line(Level::Debug, "m", {}), "2025-03-14T09:26:53.589793Z DEBUG m\n");
  EXPECT_EQ(line(Level::Warn, "m", {}), "2025-03-14T09:26:53.589793Z  WARN m\n");
  EXPECT_EQ(line(Level::Error, "m", {}), "2025-03-14T09:26:53.589793Z ERROR m\n");
  // The message goes as it is, even with quotes in it.
  EXPECT_EQ(line(Level::Warn, "a \"b\"", {}), "2025-03-14T09:26:53.589793Z  WARN a \"b\"\n");
}

TEST(LogLine, EveryFieldFormInOrder) {
  EXPECT_EQ(line(Level::Debug, "rc-key",
                 {{"os", Display{"linux"}},
                  {"text", Quoted{"hi"}},
                  {"down", true},
                  {"up", false},
                  {"dx", std::int64_t{-3}},
                  {"usage", std::uint64_t{18446744073709551615u}},
                  {"x", 0.25},
                  {"y", 1.0},
                  {"f", 0.1f}}),
            "2025-03-14T09:26:53.589793Z DEBUG rc-key os=linux text=\"hi\" down=true up=false "
            "dx=-3 usage=18446744073709551615 x=0.25 y=1.0 f=0.1\n");
}

TEST(LogLine, Timestamps) {
  struct Case {
    std::optional<system_clock::time_point> at;
    const char* text;
  };
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {system_clock::time_point(seconds(951782400)) + microseconds(1),  // a leap day
       "2000-02-29T00:00:00.000001Z"},
      // Before the epoch the fraction still counts forward from the whole second.
      {system_clock::time_point(microseconds(-1)), "1969-12-31T23:59:59.999999Z"},
      // Sub-microsecond parts are cut, never rounded up into the next second.
      {system_clock::time_point(seconds(59)) + nanoseconds(999999999),
       "1970-01-01T00:00:59.999999Z"},
      {std::nullopt, "<unknown time>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    append_timestamp(out, c.at);
    EXPECT_EQ(out, c.text);
  }
  std::string unknown;
  append_line(unknown, std::nullopt, Level::Info, "m", {}, false);
  EXPECT_EQ(unknown, "<unknown time>  INFO m\n");
}

TEST(LogLine, FloatsAreShortestWithAPoint) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {0.25, "0.25"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100.0"},
      {123456.789, "123456.789"},
      {0.00001, "0.00001"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},  // the nearest double, as it reads back
      // Outside plain decimals: exponent form, still with a point.
      {1e16, "1.0e16"},
      {1.5e300, "1.5e300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {1e-6, "1.0e-6"},
      {-2.5e-7, "-2.5e-7"},
      {std::numeric_limits<double>::denorm_min(), "5.0e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = float_text(c.value);
    EXPECT_EQ(text, c.text);
    if (std::isfinite(c.value)) {
      // It reads back to the very same value.
      double back = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
      EXPECT_EQ(ec, std::errc{});
      EXPECT_EQ(end, text.data() + text.size());
      EXPECT_EQ(std::signbit(back), std::signbit(c.value));
      EXPECT_EQ(back, c.value);
    }
  }
  // A 32-bit float is shortest as a float, not as the double it widens to.
  EXPECT_EQ(float_text(0.1f), "0.1");
  EXPECT_EQ(float_text(0.7f), "0.7");
  EXPECT_EQ(float_text(16777216.0f), "16777216.0");
  EXPECT_EQ(float_text(3.4028235e38f), "3.4028235e38");
}

TEST(LogLine, QuotedEscapes) {
  struct Case {
    std::string_view text;
    const char* quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\0\x1b[31m\x7f", 7), R"("\x00\x1b[31m\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94", "\"caf\xc3\xa9 \xe2\x80\x94\""},  // UTF-8 as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    std::string out;
    append_quoted(out, c.text);
    EXPECT_EQ(out, c.quoted);
  }
  // A display value is not quoted nor escaped: it is the caller's text form.
  EXPECT_EQ(line(Level::Warn, "m", {{"error", Display{"os error 98 \"x\""}}}),
            "2025-03-14T09:26:53.589793Z  WARN m error=os error 98 \"x\"\n");
}

TEST(LogLine, ColourRoles) {
  EXPECT_EQ(
      line(Level::Info, "hello", {{"addr", Display{"127.0.0.1:1"}}, {"n", std::int64_t{2}}}, true),
      "\x1b[2m2025-03-14T09:26:53.589793Z\x1b[0m  \x1b[32mINFO\x1b[0m hello "
      "\x1b[3maddr\x1b[0m\x1b[2m=\x1b[0m127.0.0.1:1 \x1b[3mn\x1b[0m\x1b[2m=\x1b[0m2\n");
  struct Case {
    Level level;
    const char* styled;
  };
  const Case cases[] = {
      {Level::Trace, "\x1b[35mTRACE\x1b[0m"}, {Level::Debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::Info, " \x1b[32mINFO\x1b[0m"},  {Level::Warn, " \x1b[33mWARN\x1b[0m"},
      {Level::Error, "\x1b[31mERROR\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.styled);
    EXPECT_EQ(line(c.level, "m", {}, true),
              "\x1b[2m2025-03-14T09:26:53.589793Z\x1b[0m " + std::string(c.styled) + " m\n");
  }
  // Without colour there is no escape byte at all.
  EXPECT_EQ(line(Level::Error, "m", {{"a", true}}, false).find('\x1b'), std::string::npos);
}
