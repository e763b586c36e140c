#include "support/float_digits.h"

#include <gtest/gtest.h>

#include <charconv>
#include <limits>
#include <string>

namespace {

std::string plain(double value) {
  std::string out;
  ShortestDigits(value).append_plain(out);
  return out;
}

TEST(ShortestDigits, DigitsAndExponent) {
  struct Case {
    double value;
    const char* digits;
    int exponent;
    bool negative;
  };
  const Case cases[] = {
      {0.0, "0", 0, false},
      {-0.0, "0", 0, true},
      {1.0, "1", 0, false},
      {-1.5, "15", 0, true},
      {123.0, "123", 2, false},
      {0.001, "1", -3, false},
      {0.1 + 0.2, "30000000000000004", -1, false},
      {std::numeric_limits<double>::max(), "17976931348623157", 308, false},
      {std::numeric_limits<double>::denorm_min(), "5", -324, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digits);
    const ShortestDigits d(c.value);
    EXPECT_EQ(d.digits(), c.digits);
    EXPECT_EQ(d.exponent(), c.exponent);
    EXPECT_EQ(d.negative(), c.negative);
  }
  // A float is shortest as a float, not as the double it widens to.
  EXPECT_EQ(ShortestDigits(0.1F).digits(), "1");
  EXPECT_EQ(ShortestDigits(static_cast<double>(0.1F)).digits(), "10000000149011612");
}

TEST(ShortestDigits, PlainDecimalsReadBack) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {4.0, "4.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {0.001, "0.001"},
      {-0.0, "-0.0"},
      {1e21, "1000000000000000000000.0"},
      {-1.5e-7, "-0.00000015"},
      {123.456, "123.456"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(plain(c.value), c.text);
  }
  // However far from 1, plain digits read back as the same double.
  for (const double value : {5e-324, 1.7976931348623157e308, 2.5e-300, 6.02214076e23}) {
    const std::string text = plain(value);
    double back = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(ec, std::errc{}) << text;
    EXPECT_EQ(end, text.data() + text.size()) << text;
    EXPECT_EQ(back, value) << text;
  }
}

}  // namespace
