#pragma once
// Where in a message a decoder gave up, as a description says it.

#include <cstddef>
#include <string>
#include <string_view>

namespace wire {

/// `description` followed by " at line L column C": the 1-based line and column (in bytes) of the
/// byte at `offset`, or of the last byte when the offset is the end.
std::string at_position(std::string description, std::string_view text, std::size_t offset);

}  // namespace wire
