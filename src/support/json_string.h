#pragma once
// Backslash escaping: JSON strings as the wire protocol and the report write them, and the loop
// and short escapes that other escapers (the decoder's error descriptions) share with them.

#include <cstddef>
#include <string>
#include <string_view>

/// The two-character escape JSON has for `c` (\" \\ \b \f \n \r \t), or "" when it has none.
constexpr std::string_view json_short_escape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

/// Appends `text`, every byte `rule.escapes(c)` picks replaced by what `rule.escape(out, c)`
/// appends, and the runs of bytes between them copied whole.
template <class Rule>
void append_escaping(std::string& out, std::string_view text, const Rule& rule) {
  std::size_t clean_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!rule.escapes(c)) continue;
    out.append(text, clean_from, i - clean_from);
    clean_from = i + 1;
    rule.escape(out, c);
  }
  out.append(text, clean_from, text.size() - clean_from);
}

/// Appends `text` as a JSON string: \" \\ \b \f \n \r \t, other controls as \u00xx (lower-case
/// hex), everything else (DEL and non-ASCII included) as itself.
void append_json_string(std::string& out, std::string_view text);
