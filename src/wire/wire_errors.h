#pragma once
// The phrases of decode errors: one line each, whatever the message held.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wire/wire_reader.h"

namespace wire {

/// The expectation for a value that should name a choice (the tag, `button`, `kind2`).
inline constexpr std::string_view kIdentifier = "variant identifier";
/// The expectation for the message as a whole.
inline constexpr std::string_view kWholeMessage = "internally tagged enum Inbound";

/// "string \"…\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map" or
/// "sequence". Control characters in a string are escaped, so the phrase stays on one line.
std::string what_was_met(const Scalar& met);

/// "one of `a`, `b`, `c`"; "`a` or `b`"; "`a`".
std::string one_of(std::span<const std::string_view> choices);

std::string invalid_type(const Scalar& met, std::string_view expected);
std::string invalid_value(const Scalar& met, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
/// `choices` as one_of() spells them.
std::string unknown_variant(std::string_view value, std::string_view choices);
/// An array form that stops before a required member.
std::string too_few_elements(std::uint64_t met, std::string_view variant, std::size_t members);
/// An array (the array form, or a KeyMods array) with more entries than places.
std::string too_many_elements(std::uint64_t met, std::size_t places);

}  // namespace wire
