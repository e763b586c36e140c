#include "wire/wire_errors.h"

#include <fmt/format.h>

#include "support/float_digits.h"
#include "support/json_string.h"

namespace wire {
namespace {

// Text from the message as it appears in a description: controls escaped so that the
// description stays on one line. A string met is also quoted, with quotes and backslashes
// escaped; a choice value between grave accents is otherwise left as it came. Unlike JSON: NUL is
// \0, and DEL and every control but newline, return and tab (\b and \f included) show as their
// code point in braces, \u{1f}.
struct DescriptionEscapes {
  bool quoted;
  [[nodiscard]] bool escapes(unsigned char c) const {
    return (quoted && (c == '"' || c == '\\')) || c < 0x20 || c == 0x7F;
  }
  static void escape(std::string& out, unsigned char c) {
    if (c == '\0') {
      out += "\\0";
      return;
    }
    if (c != '\b' && c != '\f') {
      if (const std::string_view short_form = json_short_escape(c); !short_form.empty()) {
        out += short_form;
        return;
      }
    }
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
  }
};

void append_escaped(std::string& out, std::string_view s, bool quoted) {
  if (quoted) out.push_back('"');
  append_escaping(out, s, DescriptionEscapes{quoted});
  if (quoted) out.push_back('"');
}

void append_integer(std::string& out, const Scalar& s) {
  switch (s.width) {
    case Scalar::Width::I64:
      fmt::format_to(std::back_inserter(out), "{}", s.i);
      return;
    case Scalar::Width::U64:
      fmt::format_to(std::back_inserter(out), "{}", s.u);
      return;
    case Scalar::Width::Wide:
      out += s.text;
      return;
  }
}

}  // namespace

std::string what_was_met(const Scalar& met) {
  std::string out;
  switch (met.met) {
    case Met::String:
      out = "string ";
      append_escaped(out, met.text, true);
      break;
    case Met::Integer:
      out = "integer `";
      append_integer(out, met);
      out.push_back('`');
      break;
    case Met::Float:
      out = "floating point `";
      ShortestDigits(met.d).append_plain(out);
      out.push_back('`');
      break;
    case Met::Bool:
      out = met.boolean ? "boolean `true`" : "boolean `false`";
      break;
    case Met::Null:
      out = "null";
      break;
    case Met::Map:
      out = "map";
      break;
    case Met::Seq:
      out = "sequence";
      break;
  }
  return out;
}

std::string one_of(std::span<const std::string_view> choices) {
  std::string out;
  if (choices.size() >= 3) out = "one of ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (i > 0) out += choices.size() == 2 ? " or " : ", ";
    out.push_back('`');
    out += choices[i];
    out.push_back('`');
  }
  return out;
}

std::string invalid_type(const Scalar& met, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", what_was_met(met), expected);
}

std::string invalid_value(const Scalar& met, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", what_was_met(met), expected);
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::string unknown_variant(std::string_view value, std::string_view choices) {
  std::string out = "unknown variant `";
  append_escaped(out, value, false);
  out += "`, expected ";
  out += choices;
  return out;
}

std::string too_few_elements(std::uint64_t met, std::string_view variant, std::size_t members) {
  return fmt::format("invalid length {}, expected struct variant Inbound::{} with {} elements", met,
                     variant, members);
}

std::string too_many_elements(std::uint64_t met, std::size_t places) {
  return fmt::format("invalid length {}, expected {} element{} in sequence", met, places,
                     places == 1 ? "" : "s");
}

}  // namespace wire
