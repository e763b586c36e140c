#pragma once
// A client that reads typed text as a real one does: its own connection, a focused window on top,
// and a thread that reads each key event as it arrives and looks its keysym up at once (a
// keycode bound for a moment must be read while its binding lasts).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class TextWatcher {
 public:
  /// Connects to `display`, maps a focused full-screen window and starts reading. Throws
  /// std::runtime_error when the display cannot be opened.
  explicit TextWatcher(const std::string& display);
  ~TextWatcher();
  TextWatcher(const TextWatcher&) = delete;
  TextWatcher& operator=(const TextWatcher&) = delete;

  /// The text typed so far, UTF-8: each key press's character as the key state selects it
  /// (Return as "\n", Tab as "\t"); presses without a character add nothing.
  [[nodiscard]] std::string text() const;
  /// Waits until the text holds at least `bytes` bytes; false at the deadline.
  bool wait_for_bytes(std::size_t bytes, std::chrono::milliseconds deadline) const;
  /// Presses of dead keys seen: a dead key leaves a composition pending in a real client.
  [[nodiscard]] int dead_keys() const;
  /// Key presses seen.
  [[nodiscard]] int presses() const;
  /// Every key and button event so far, one line each, in order, in the words of the Wayland
  /// observer: "key A down shift", "key c up ctrl" (the keysym as the key state selects it,
  /// then the modifiers held before the event among shift, ctrl, alt, logo), "button 1 down",
  /// "button 4 up".
  [[nodiscard]] std::vector<std::string> events() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// The core keyboard mapping of `display` (XGetKeyboardMapping over every keycode), read on a
/// connection of its own: equal before and after means nothing was left bound.
std::vector<std::uint64_t> keyboard_mapping(const std::string& display);

}  // namespace testing_support
