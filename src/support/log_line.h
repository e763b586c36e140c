#pragma once
// One log line, formatted in memory. Pure: the time and the colour choice are passed in.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "support/logging.h"

namespace logging {

/// Appends the time as 2025-03-14T09:26:53.589793Z (UTC, microseconds), or "<unknown time>"
/// when `now` is empty or cannot be broken down into a calendar date.
void append_timestamp(std::string& out, std::optional<std::chrono::system_clock::time_point> now);

/// Appends a float in the shortest form that reads back to the same value, always with a
/// decimal point: 1.0, 0.25, -0.0. Magnitudes from 1e-5 up to below 1e16 are written in plain
/// decimals, others as mantissa and exponent (1.0e16, 2.5e-7); non-finite values as inf, -inf
/// and NaN.
void append_float(std::string& out, double value);
void append_float(std::string& out, float value);

/// Appends `text` in double quotes; ", \ and control characters (U+0000 to U+001F, U+007F) are
/// escaped (\n, \r, \t, others as \x1b). Other bytes are copied as they are.
void append_quoted(std::string& out, std::string_view text);

/// Appends one whole line: time, level right-aligned in five, message, " name=value" per field
/// and a line feed. With `colour`, ANSI styling: time dimmed, level coloured, field names in
/// italics, '=' dimmed.
void append_line(std::string& out, std::optional<std::chrono::system_clock::time_point> now,
                 Level level, std::string_view message, std::initializer_list<Field> fields,
                 bool colour);

}  // namespace logging
