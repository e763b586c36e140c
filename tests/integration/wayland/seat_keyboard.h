#pragma once
// A keyboard on the compositor's seat that is not the stub's, standing in for the one a user
// plugs in. A headless sway has no keyboard on its seat until a client adds one; sway then gives
// every keyboard it configures, virtual ones included, the keymap its configuration names
// ("input * xkb_layout ..."), and gives it again on "swaymsg input ...". A virtual keyboard that
// never sends a keymap of its own keeps that one, as a real keyboard would.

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
