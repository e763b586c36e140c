#pragma once
// A keyboard on the compositor's seat that is not the stub's, standing in for the one a user
// plugs in: a virtual keyboard of a client of its own that never sends a keymap, so that the
// compositor gives it the keymap its configuration names (sway: "input * xkb_layout ..."), as
// it does for a real keyboard.

#include <string>

struct wl_display;

namespace testing_support {

class SeatKeyboard {
 public:
  /// Connects to the socket at `socket_path` and adds the keyboard. Throws std::runtime_error
  /// when the compositor offers no virtual keyboards.
  explicit SeatKeyboard(const std::string& socket_path);
  ~SeatKeyboard();
  SeatKeyboard(const SeatKeyboard&) = delete;
  SeatKeyboard& operator=(const SeatKeyboard&) = delete;

 private:
  wl_display* display_ = nullptr;
};

}  // namespace testing_support
