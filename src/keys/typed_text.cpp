#include "keys/typed_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace {

// One scalar value from the front of `text`, or nullopt for a malformed or overlong sequence, a
// surrogate or a value above U+10FFFF.
std::optional<char32_t> take_character(std::string_view& text) {
  const auto lead = static_cast<unsigned char>(text.front());
  int extra = 0;
  char32_t value = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    text.remove_prefix(1);
    return lead;
  }
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, value = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, value = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, value = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() <= static_cast<std::size_t>(extra)) return std::nullopt;
  for (int i = 1; i <= extra; ++i) {
    const auto next = static_cast<unsigned char>(text[static_cast<std::size_t>(i)]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  text.remove_prefix(static_cast<std::size_t>(extra) + 1);
  return value;
}

bool is_refused_control(char32_t c) {
  if (c == U'\n' || c == U'\t') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string refused(std::string_view why) {
  return fmt::format("type_text() refused the text: {}", why);
}

}  // namespace

Result<std::u32string> characters_to_type(std::string_view utf8) {
  std::u32string characters;
  characters.reserve(std::min(utf8.size(), kMaxTypedCharacters));
  while (!utf8.empty()) {
    if (characters.size() == kMaxTypedCharacters) {
      return fail(refused(fmt::format("it is longer than {} characters", kMaxTypedCharacters)));
    }
    const auto c = take_character(utf8);
    if (!c) {
      return fail(refused(fmt::format("it is not UTF-8 after character {}", characters.size())));
    }
    if (is_refused_control(*c)) {
      return fail(refused(
          fmt::format("character {} is the control character U+{:04X} (only \\n and \\t are typed)",
                      characters.size() + 1, static_cast<std::uint32_t>(*c))));
    }
    characters.push_back(*c);
  }
  return characters;
}
