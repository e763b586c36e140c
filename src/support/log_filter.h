#pragma once
// The log filter: which events of which targets are written. Pure; read-only once built.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/logging.h"

namespace logging {

/// A parsed filter setting: comma-separated directives, each a bare level ("info") or
/// "target=level". Level names: trace, debug, info, warn, error, off (any letter case).
class LogFilter {
 public:
  /// Parses `setting`. Every piece that does not parse is skipped and described in `complaints`
  /// as "ignoring `piece`: reason". With no valid directive the filter admits ERROR only.
  static LogFilter parse(std::string_view setting, std::vector<std::string>& complaints);

  /// The longest directive target that is a prefix of `target` decides; a directive without
  /// target matches everything but loses to any with one; no match drops the event.
  /// Allocates nothing.
  [[nodiscard]] bool admits(Level level, std::string_view target) const noexcept {
    // Most dropped events are below every threshold: skip the prefix search for them.
    if (static_cast<std::uint8_t>(level) < lowest_threshold_) return false;
    for (const Directive& d : directives_) {
      if (target.starts_with(d.target)) return static_cast<std::uint8_t>(level) >= d.threshold;
    }
    return false;
  }

 private:
  struct Directive {
    std::string target;      // "" for a directive without target: a prefix of every target
    std::uint8_t threshold;  // the least admitted Level; kOff admits nothing
  };
  static constexpr std::uint8_t kOff = 5;

  std::vector<Directive> directives_;  // longest target first
  std::uint8_t lowest_threshold_ = kOff;
};

}  // namespace logging
