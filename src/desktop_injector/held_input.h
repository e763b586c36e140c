#pragma once
// What every input backend does alike with the presses it holds and the wheel amounts it keeps.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "desktop_injector/guarded.h"
#include "support/error.h"

namespace held_input {

/// Adds `delta` to one axis and takes out the whole notches, keeping the fraction. A non-finite
/// delta or sum would poison the axis until release_all, so it is dropped and the axis keeps
/// what it had; whole notches beyond `bound` are dropped, not kept for later.
inline int take_notches(float& accum, float delta, int bound) {
  const float sum = accum + delta;
  if (!std::isfinite(sum)) return 0;
  const float whole = std::trunc(sum);
  accum = sum - whole;
  const auto limit = static_cast<float>(bound);
  return static_cast<int>(std::clamp(whole, -limit, limit));
}

inline std::string key_failed_message(std::uint32_t hid_usage) {
  return fmt::format("key() failed for HID 0x{:04x}", hid_usage);
}

/// A press is recorded before it is sent. A release_all running meanwhile (Ctrl-C, another page
/// leaving) then finds it, and its release waits on the input layer until the press is done.
/// Recorded only afterwards, a key pressed while release_all ran would be left down. A press that
/// fails, or is not attempted (`send` gave nullopt), is struck off again; a release is struck off
/// once it was sent.
template <class Item, class Send>
std::optional<Result<void>> try_tracked(Guarded<std::unordered_set<Item>>& held, Item item,
                                        bool down, Send send) {
  bool recorded = false;
  if (down) {
    auto noted = held.with([&](auto& items) { recorded = items.insert(item).second; });
    if (!noted) return noted;
  }
  std::optional<Result<void>> sent = send();
  if (!sent || !*sent) {
    if (recorded) (void)held.with([&](auto& items) { items.erase(item); });
    return sent;
  }
  if (down) return Result<void>{};
  return held.with([&](auto& items) { items.erase(item); });
}

/// try_tracked for a send that is always attempted.
template <class Item, class Send>
Result<void> send_tracked(Guarded<std::unordered_set<Item>>& held, Item item, bool down,
                          Send send) {
  return *try_tracked(held, item, down, [&]() -> std::optional<Result<void>> { return send(); });
}

}  // namespace held_input
