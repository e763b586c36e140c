#include "support/log_filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace logging {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Returns the least admitted level as a number, 5 for "off".
std::optional<std::uint8_t> parse_threshold(std::string_view name) {
  static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < std::size(kNames); ++i) {
    if (equals_ignoring_case(name, kNames[i])) return i;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

constexpr std::string_view kLevelNames = "trace, debug, info, warn, error or off";

}  // namespace

LogFilter LogFilter::parse(std::string_view setting, std::vector<std::string>& complaints) {
  LogFilter filter;
  auto add = [&](std::string_view target, std::uint8_t threshold) {
    // A later directive for the same target replaces the earlier one.
    auto same = std::ranges::find(filter.directives_, target, &Directive::target);
    if (same != filter.directives_.end()) {
      same->threshold = threshold;
    } else {
      filter.directives_.push_back(Directive{std::string(target), threshold});
    }
  };
  auto complain = [&](std::string_view piece, std::string reason) {
    complaints.push_back(fmt::format("ignoring `{}`: {}", piece, reason));
  };

  std::size_t start = 0;
  while (start <= setting.size()) {
    std::size_t comma = setting.find(',', start);
    if (comma == std::string_view::npos) comma = setting.size();
    const std::string_view raw = setting.substr(start, comma - start);
    start = comma + 1;

    const std::string_view piece = trim(raw);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      if (auto threshold = parse_threshold(piece)) {
        add("", *threshold);
      } else {
        complain(raw, fmt::format("`{}` is not a level name (expected {}, or target=level)", piece,
                                  kLevelNames));
      }
      continue;
    }
    const std::string_view target = trim(piece.substr(0, eq));
    const std::string_view level = trim(piece.substr(eq + 1));
    if (target.empty()) {
      complain(raw, "no target before `=`");
    } else if (auto threshold = parse_threshold(level)) {
      add(target, *threshold);
    } else {
      complain(raw, fmt::format("`{}` is not a level name (expected {})", level, kLevelNames));
    }
  }

  if (filter.directives_.empty()) filter.directives_.push_back(Directive{"", 4});
  std::ranges::stable_sort(filter.directives_, std::ranges::greater{},
                           [](const Directive& d) { return d.target.size(); });
  for (const Directive& d : filter.directives_) {
    filter.lowest_threshold_ = std::min(filter.lowest_threshold_, d.threshold);
  }
  return filter;
}

}  // namespace logging
