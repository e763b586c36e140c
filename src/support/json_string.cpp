#include "support/json_string.h"

namespace {

struct JsonEscapes {
  static bool escapes(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
  static void escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    if (const std::string_view short_form = json_short_escape(c); !short_form.empty()) {
      out += short_form;
      return;
    }
    out += "\\u00";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 0xF]);
  }
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaping(out, text, JsonEscapes{});
  out.push_back('"');
}
