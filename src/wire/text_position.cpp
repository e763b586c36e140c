#include "wire/text_position.h"

#include <fmt/format.h>

#include <algorithm>

namespace wire {

std::string at_position(std::string description, std::string_view text, std::size_t offset) {
  std::size_t line = 1;
  std::size_t column = 0;
  if (!text.empty()) {
    const std::size_t last = std::min(offset, text.size() - 1);
    const std::string_view before = text.substr(0, last);
    line += static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const auto newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    column = last - line_start + 1;
  }
  return fmt::format("{} at line {} column {}", description, line, column);
}

}  // namespace wire
