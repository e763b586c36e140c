#include "keys/keycode_loans.h"

#include <algorithm>

std::uint32_t KeyboardMapping::at(int keycode, int index) const {
  if (keycode < min_keycode || keycode > max_keycode || index < 0 || index >= per_keycode) return 0;
  const auto position = static_cast<std::size_t>(keycode - min_keycode) * per_keycode + index;
  return position < keysyms.size() ? keysyms[position] : 0;
}

std::optional<int> KeyboardMapping::plain_keycode(std::uint32_t keysym) const {
  if (keysym == 0) return std::nullopt;
  for (int keycode = min_keycode; keycode <= max_keycode; ++keycode) {
    if (at(keycode, 0) == keysym) return keycode;
  }
  return std::nullopt;
}

bool KeyboardMapping::empty(int keycode) const {
  if (keycode < min_keycode || keycode > max_keycode) return false;
  for (int index = 0; index < per_keycode; ++index) {
    if (at(keycode, index) != 0) return false;
  }
  return true;
}

void KeyboardMapping::set(int keycode, std::uint32_t keysym) {
  if (keycode < min_keycode || keycode > max_keycode) return;
  for (int index = 0; index < per_keycode; ++index) {
    const auto position = static_cast<std::size_t>(keycode - min_keycode) * per_keycode + index;
    if (position < keysyms.size()) keysyms[position] = index == 0 ? keysym : 0;
  }
}

std::optional<int> KeycodeLoans::find(std::uint32_t keysym) const {
  const auto it = std::find_if(loans_.begin(), loans_.end(),
                               [&](const auto& loan) { return loan.first == keysym; });
  if (it == loans_.end()) return std::nullopt;
  return it->second;
}

Result<int> KeycodeLoans::pick(const KeyboardMapping& mapping) const {
  for (int keycode = mapping.max_keycode; keycode >= mapping.min_keycode; --keycode) {
    const bool lent = std::any_of(loans_.begin(), loans_.end(),
                                  [&](const auto& loan) { return loan.second == keycode; });
    if (!lent && mapping.empty(keycode)) return keycode;
  }
  return fail("no spare keycode is left for a key outside the keymap");
}

void KeycodeLoans::lend(std::uint32_t keysym, int keycode) { loans_.emplace_back(keysym, keycode); }

std::optional<int> KeycodeLoans::give_back(std::uint32_t keysym) {
  const auto it = std::find_if(loans_.begin(), loans_.end(),
                               [&](const auto& loan) { return loan.first == keysym; });
  if (it == loans_.end()) return std::nullopt;
  const int keycode = it->second;
  loans_.erase(it);
  return keycode;
}
