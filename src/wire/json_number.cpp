#include "wire/json_number.h"

#include <array>
#include <cfloat>
#include <cstddef>
#include <cstdint>

namespace wire {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_decimal(std::string_view number) {
  for (const char c : number) {
    if (c == '.' || c == 'e' || c == 'E') return true;
  }
  return false;
}

// Such a mantissa and such a power of ten are both exact doubles, and one multiplication or
// division of exact doubles rounds correctly.
bool read_short_decimal(std::string_view number, double& out) {
#if FLT_EVAL_METHOD == 0  // double arithmetic is done in double precision: one rounding only
  static constexpr std::array<double, 23> kPowers{1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int kMostDigits = 15;  // 10^15 < 2^53
  const char* p = number.data();
  const char* const end = p + number.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  std::uint64_t mantissa = 0;
  int significant = 0;
  int scale = 0;  // value = mantissa * 10^scale
  const auto take = [&](char c) {
    if (mantissa == 0 && c == '0') return true;  // a leading zero is no significant digit
    if (++significant > kMostDigits) return false;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
    return true;
  };
  for (; p != end && is_digit(*p); ++p) {
    if (!take(*p)) return false;
  }
  if (p != end && *p == '.') {
    for (++p; p != end && is_digit(*p); ++p) {
      if (!take(*p)) return false;
      --scale;
    }
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative_exponent = p != end && *p == '-';
    if (p != end && (*p == '-' || *p == '+')) ++p;
    int exponent = 0;
    for (; p != end && is_digit(*p); ++p) {
      if (exponent > 1000) return false;
      exponent = exponent * 10 + (*p - '0');
    }
    scale += negative_exponent ? -exponent : exponent;
  }
  if (p != end) return false;
  auto value = static_cast<double>(mantissa);
  if (mantissa != 0) {
    if (scale < -22 || scale > 22) return false;
    value = scale < 0 ? value / kPowers[static_cast<std::size_t>(-scale)]
                      : value * kPowers[static_cast<std::size_t>(scale)];
  }
  out = negative ? -value : value;
  return true;
#else
  (void)number;
  (void)out;
  return false;
#endif
}

}  // namespace wire
