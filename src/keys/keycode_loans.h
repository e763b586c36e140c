#pragma once
// Keysyms the keymap cannot type on their own key borrow an empty keycode, one keycode per keysym,
// for as long as they are held. Two such keys can then be down at once, and a keysym that the
// keymap only reaches through a modifier or a lock (a keypad digit needs Num Lock) is typed
// without touching either.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "support/error.h"

/// A snapshot of the core keyboard mapping: `per_keycode` keysyms for each keycode from
/// `min_keycode` to `max_keycode`, 0 where a position holds no keysym.
struct KeyboardMapping {
  int min_keycode = 0;
  int max_keycode = -1;
  int per_keycode = 0;
  std::vector<std::uint32_t> keysyms;

  [[nodiscard]] bool loaded() const { return per_keycode > 0; }
  /// The keysym at `index` of `keycode`; 0 outside the snapshot.
  [[nodiscard]] std::uint32_t at(int keycode, int index) const;
  /// The lowest keycode that gives `keysym` with no modifier and no lock: as its first keysym.
  [[nodiscard]] std::optional<int> plain_keycode(std::uint32_t keysym) const;
  /// True when `keycode` gives no keysym at all: free to be lent.
  [[nodiscard]] bool empty(int keycode) const;
  /// Records that the server now maps `keycode` to `keysym` alone (0: to nothing).
  void set(int keycode, std::uint32_t keysym);
};

/// Which keysym holds which borrowed keycode. Not thread-safe: the input layer's lock covers it.
class KeycodeLoans {
 public:
  /// The keycode lent to `keysym`, if it holds one.
  [[nodiscard]] std::optional<int> find(std::uint32_t keysym) const;
  /// An empty keycode of `mapping` that is not lent already, highest first. Fails when none is
  /// left.
  [[nodiscard]] Result<int> pick(const KeyboardMapping& mapping) const;
  void lend(std::uint32_t keysym, int keycode);
  /// Ends the loan of `keysym`, giving back its keycode.
  std::optional<int> give_back(std::uint32_t keysym);
  /// Every loan, oldest first.
  [[nodiscard]] const std::vector<std::pair<std::uint32_t, int>>& all() const { return loans_; }

 private:
  std::vector<std::pair<std::uint32_t, int>> loans_;  // keysym, keycode
};
