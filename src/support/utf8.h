#pragma once

#include <string>
#include <string_view>

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
bool is_valid_utf8(std::string_view text) noexcept;

/// Latin-1 (ISO 8859-1, the STRING type of X selections) to UTF-8; every byte is a code point.
std::string latin1_to_utf8(std::string_view bytes);

/// Appends code point `c` (at most U+10FFFF, no surrogate) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);
