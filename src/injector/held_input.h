#pragma once
// What every input backend does alike with the presses it holds, the modifier keys it has put
// down and the wheel amounts it keeps.
//
// The records are only touched with the backend's input-layer lock held, the same hold that
// sends the event they describe: a release_all (which drains and releases under that lock too)
// then sees a press either sent and recorded, or neither. Recorded before the send and sent
// under a later hold, a press could reach the host after release_all had already let go of it,
// and stay down with no record left to release it by.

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

#include "injector/guarded.h"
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

/// Sends one press or release with `held`'s lock taken (the caller already holds the input
/// layer's) and records it once it went out: a press is added, a release struck off. A failed
/// send changes nothing: a press that failed is not held, a release that failed still is.
template <class Item, class Send>
Result<void> send_tracked(Guarded<std::unordered_set<Item>>& held, Item item, bool down,
                          Send send) {
  return held.with([&](std::unordered_set<Item>& items) -> Result<void> {
    if (auto sent = send(); !sent) return sent;
    if (down) {
      items.insert(item);
    } else {
      items.erase(item);
    }
    return {};
  });
}

/// Empties `held` and sends a release for everything it held, in no particular order, under its
/// lock (the caller holds the input layer's). A release that fails is not retried by a later
/// call; every release is tried and the first failure returned, as is a poisoned lock.
template <class Item, class Release>
Result<void> release_tracked(Guarded<std::unordered_set<Item>>& held, Release release) {
  FirstFailure first;
  first.note(held.with([&](std::unordered_set<Item>& items) {
    const std::vector<Item> drained(items.begin(), items.end());
    items.clear();
    for (const Item& item : drained) first.note(release(item));
  }));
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

/// Every modifier key taken as possibly down: what release_all lets go of when the record
/// itself cannot be read.
inline constexpr HeldModifiers kEveryModifierMaybeDown{{}, {true, true, true, true}};

/// Whether the key of modifier flag `flag` must go down (`want`) or up for the host to hold what
/// is wanted: a modifier that may be down (a press that failed) is released when not wanted, and
/// pressed again when wanted.
inline bool modifier_needed(const HeldModifiers& held, ModifierFlag flag, bool want) {
  return want ? !(held.down.*flag) : (held.down.*flag || held.unsure.*flag);
}

/// How many modifier key events sync_modifiers would send to make the host hold `wanted`.
inline int modifier_events(const HeldModifiers& held, KeyMods wanted) {
  int events = 0;
  for (const auto flag : kModifierFlags) events += modifier_needed(held, flag, wanted.*flag);
  return events;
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
