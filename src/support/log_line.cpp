#include "support/log_line.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "support/float_digits.h"

namespace logging {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

struct LevelStyle {
  std::string_view padded;  // right-aligned in five
  std::string_view colour;
};
constexpr LevelStyle kLevels[] = {
    {"TRACE", "\x1b[35m"}, {"DEBUG", "\x1b[34m"}, {" INFO", "\x1b[32m"},
    {" WARN", "\x1b[33m"}, {"ERROR", "\x1b[31m"},
};

// Plain decimals in the middle range, mantissa and exponent outside it.
template <class F>
void append_finite(std::string& out, F value) {
  const ShortestDigits shortest(value);
  const int exponent = shortest.exponent();
  if (exponent < -5 || exponent >= 16) {
    const std::string_view digits = shortest.digits();
    if (shortest.negative()) out += '-';
    out += digits[0];
    out += '.';
    out += digits.size() > 1 ? digits.substr(1) : "0";
    fmt::format_to(std::back_inserter(out), "e{}", exponent);
    return;
  }
  shortest.append_plain(out);
}

template <class F>
void append_any_float(std::string& out, F value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
  } else {
    append_finite(out, value);
  }
}

void append_value(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(const Display& v) const { out += v.text; }
    void operator()(const Quoted& v) const { append_quoted(out, v.text); }
    void operator()(bool v) const { out += v ? "true" : "false"; }
    void operator()(std::int64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(std::uint64_t v) const { fmt::format_to(std::back_inserter(out), "{}", v); }
    void operator()(double v) const { append_float(out, v); }
    void operator()(float v) const { append_float(out, v); }
  };
  std::visit(Visitor{out}, value);
}

}  // namespace

void append_timestamp(std::string& out, std::optional<std::chrono::system_clock::time_point> now) {
  using namespace std::chrono;
  constexpr std::string_view kUnknown = "<unknown time>";
  if (!now) {
    out += kUnknown;
    return;
  }
  const auto secs = floor<seconds>(*now);
  const auto micros = duration_cast<microseconds>(*now - secs).count();
  const std::time_t t = system_clock::to_time_t(secs);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) == nullptr) {
    out += kUnknown;
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 micros);
}

void append_float(std::string& out, double value) { append_any_float(out, value); }
void append_float(std::string& out, float value) { append_any_float(out, value); }

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void append_line(std::string& out, std::optional<std::chrono::system_clock::time_point> now,
                 Level level, std::string_view message, std::initializer_list<Field> fields,
                 bool colour) {
  const LevelStyle& style = kLevels[static_cast<std::size_t>(level)];
  if (colour) out += kDim;
  append_timestamp(out, now);
  if (colour) out += kReset;
  out += ' ';
  if (colour) {
    // Padding stays outside the colour so that only the name is tinted.
    const auto name = style.padded.find_first_not_of(' ');
    out.append(style.padded.substr(0, name));
    out += style.colour;
    out += style.padded.substr(name);
    out += kReset;
  } else {
    out += style.padded;
  }
  out += ' ';
  out += message;
  for (const Field& field : fields) {
    out += ' ';
    if (colour) {
      out += kItalic;
      out += field.name;
      out += kReset;
      out += kDim;
      out += '=';
      out += kReset;
    } else {
      out += field.name;
      out += '=';
    }
    append_value(out, field.value);
  }
  out += '\n';
}

}  // namespace logging
