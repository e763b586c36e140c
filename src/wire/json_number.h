#pragma once
// A JSON number's digits read again: the parser's own double is not always the nearest one.

#include <string_view>

namespace wire {

/// Whatever a double's digits say, the parser's approximation is within a few units in the last
/// place; well below the largest double, the digits cannot be out of range.
inline constexpr double kSurelyInRange = 1e300;

/// Whether a JSON number has a fraction or an exponent (1.0, 1e2), not only integer digits.
bool is_decimal(std::string_view number);

/// The nearest double to a JSON number with at most 15 significant digits and a decimal exponent
/// within 22, as std::from_chars reads it but cheaper. False, with `out` untouched, for every
/// other number.
bool read_short_decimal(std::string_view number, double& out);

}  // namespace wire
