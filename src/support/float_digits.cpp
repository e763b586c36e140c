#include "support/float_digits.h"

#include <charconv>

ShortestDigits::ShortestDigits(double value) { read(value); }
ShortestDigits::ShortestDigits(float value) { read(value); }

// std::to_chars in scientific form gives the shortest round-trip digits; they are taken apart
// here once instead of being laid out differently by every caller.
template <class F>
void ShortestDigits::read(F value) {
  std::array<char, 64> buf{};  // holds the longest scientific form of a double
  const auto [end, ec] =
      std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) {  // not finite: callers print inf and NaN themselves
    digits_[0] = '0';
    count_ = 1;
    return;
  }
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));  // -d.ddde+XX
  if (sci.front() == '-') {
    negative_ = true;
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  for (const char c : sci.substr(0, e)) {
    if (c != '.' && count_ < digits_.size()) digits_[count_++] = c;
  }
  const auto exp_text = sci.substr(e + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent_);
}

void ShortestDigits::append_plain(std::string& out) const {
  if (negative_) out.push_back('-');
  const std::string_view d = digits();
  if (exponent_ < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent_ - 1), '0');
    out += d;
    return;
  }
  const auto whole = static_cast<std::size_t>(exponent_) + 1;  // digits before the point
  if (d.size() <= whole) {
    out += d;
    out.append(whole - d.size(), '0');
    out += ".0";
  } else {
    out += d.substr(0, whole);
    out.push_back('.');
    out += d.substr(whole);
  }
}
