#pragma once
// The shortest decimal digits of a binary float: what both the wire descriptions and the log lines
// print, so that a number reads the same in either place.

#include <array>
#include <string>
#include <string_view>

/// The fewest significant decimal digits that read back as the same finite value:
/// value = (negative ? -1 : 1) * d.ddd * 10^exponent, where d.ddd are `digits()` with a point after
/// the first. Zero is the one digit 0 with exponent 0.
class ShortestDigits {
 public:
  explicit ShortestDigits(double value);
  explicit ShortestDigits(float value);

  [[nodiscard]] bool negative() const { return negative_; }
  [[nodiscard]] std::string_view digits() const { return {digits_.data(), count_}; }
  [[nodiscard]] int exponent() const { return exponent_; }

  /// Plain decimal notation with at least one digit after the point: 4.0, 1.5, 100.0, 0.001,
  /// -0.0, 1000000000000000000000.0.
  void append_plain(std::string& out) const;

 private:
  template <class F>
  void read(F value);

  bool negative_ = false;
  std::array<char, 17> digits_{};  // a double needs at most 17 significant digits
  std::size_t count_ = 0;
  int exponent_ = 0;
};
