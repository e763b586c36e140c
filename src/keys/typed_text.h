#pragma once
// The text of a type request, checked once before anything is typed: every character a key can
// produce, or none of them.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

/// The longest text one request may type, in characters. At the pace text is typed this is a few
/// minutes of typing; longer texts belong on the clipboard.
inline constexpr std::size_t kMaxTypedCharacters = 65536;

/// The characters of `utf8`, in order. Refused when it is not UTF-8, longer than
/// kMaxTypedCharacters, or holds a control character other than "\n" (typed as Return) and "\t"
/// (typed as Tab): C0, DEL and C1. The error's message says which character, and where.
Result<std::u32string> characters_to_type(std::string_view utf8);
