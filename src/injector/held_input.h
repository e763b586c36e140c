#pragma once
// What every input backend does alike with the presses it holds, the modifier keys it has put
// down and the wheel amounts it keeps.
//
// A press is recorded once it went out, in the same call that sends it: a release_all then sees
// a press either sent and recorded, or neither. Recorded before the send, a press that failed
// would be released for nothing; recorded after a later step, one could be left down with no
// record to release it by.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "injector/injector.h"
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

/// Keeps the first failure of a run of attempts while the later attempts still run.
class FirstFailure {
 public:
  void note(Result<void> outcome) {
    if (!outcome && !first_) first_ = std::move(outcome).error();
  }
  [[nodiscard]] Result<void> result() && {
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  std::optional<Error> first_;
};

/// Sends one press or release and records it once it went out: a press is added, a release
/// struck off. A failed send changes nothing: a press that failed is not held, a release that
/// failed still is.
template <class Item, class Send>
Result<void> send_tracked(std::unordered_set<Item>& held, Item item, bool down, Send send) {
  if (auto sent = send(); !sent) return sent;
  if (down) {
    held.insert(item);
  } else {
    held.erase(item);
  }
  return {};
}

/// Empties `held` and sends a release for everything it held, in no particular order. A release
/// that fails is not retried by a later call; every release is tried and the first failure
/// returned.
template <class Item, class Release>
Result<void> release_tracked(std::unordered_set<Item>& held, Release release) {
  FirstFailure first;
  const std::vector<Item> drained(held.begin(), held.end());
  held.clear();
  for (const Item& item : drained) first.note(release(item));
  return std::move(first).result();
}

/// One of KeyMods' flags. (An alias: clang-format 14 and 19 space a spelled-out member pointer
/// differently.)
using ModifierFlag = bool KeyMods::*;

/// The modifier flags in the order in which their keys are pressed and released.
inline constexpr ModifierFlag kModifierFlags[] = {&KeyMods::shift, &KeyMods::ctrl, &KeyMods::alt,
                                                  &KeyMods::meta};
inline constexpr std::size_t kModifierCount = std::size(kModifierFlags);

/// The modifier keys as the host may hold them, each updated as its own event goes out.
struct HeldModifiers {
  KeyMods down;    // pressed, and the press went out
  KeyMods unsure;  // a press failed: it may have reached the host all the same
  friend bool operator==(const HeldModifiers&, const HeldModifiers&) = default;
};

/// Whether the key of modifier flag `flag` must go down (`want`) or up for the host to hold what
/// is wanted: a modifier that may be down (a press that failed) is released when not wanted, and
/// pressed again when wanted.
inline bool modifier_needed(const HeldModifiers& held, ModifierFlag flag, bool want) {
  return want ? !(held.down.*flag) : (held.down.*flag || held.unsure.*flag);
}

/// Presses or releases modifier keys until the host holds exactly `wanted`. `send(index, down)`
/// sends the key of kModifierFlags[index]. A modifier that may be down (a press that failed) is
/// released when not wanted, and pressed again when wanted. Each event is recorded in `held`
/// as it goes out. A failure is returned as "modifier key() failed" with the send's error as
/// its cause; `try_all` decides whether the remaining modifiers are still tried after one.
template <class Send>
Result<void> sync_modifiers(HeldModifiers& held, KeyMods wanted, bool try_all, Send send) {
  FirstFailure first;
  for (std::size_t index = 0; index < kModifierCount; ++index) {
    const auto flag = kModifierFlags[index];
    const bool want = wanted.*flag;
    if (!modifier_needed(held, flag, want)) continue;
    Result<void> sent = send(index, want);
    if (sent) {
      held.down.*flag = want;
      held.unsure.*flag = false;
      continue;
    }
    if (want) held.unsure.*flag = true;
    first.note(
        std::unexpected(std::move(sent).error().context(std::string("modifier key() failed"))));
    if (!try_all) break;
  }
  return std::move(first).result();
}

}  // namespace held_input
