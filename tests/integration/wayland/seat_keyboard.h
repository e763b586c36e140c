#pragma once
// A keyboard on the compositor's seat that is not the stub's, standing in for the one a user
// plugs in. A headless sway has no keyboard on its seat until a client adds one. This one
// carries the keymap of the layout it is given, as a real keyboard carries the one its user
// configured: sway up to 1.9 gives every keyboard it configures, virtual ones included, the keymap
// of "input * xkb_layout ...", but sway 1.10 leaves a virtual keyboard with the keymap its client
// sends (none, unless it sends one), so the keyboard sends its own on every release.

#include <string>

struct wl_display;
struct zwp_virtual_keyboard_v1;

namespace testing_support {

class SeatKeyboard {
 public:
  /// Connects to the socket at `socket_path` and adds the keyboard with the keymap of the evdev
  /// rules' `layout` ("de", "us"). Throws std::runtime_error when the compositor offers no
  /// virtual keyboards or the keymap cannot be made.
  SeatKeyboard(const std::string& socket_path, const std::string& layout);
  ~SeatKeyboard();
  SeatKeyboard(const SeatKeyboard&) = delete;
  SeatKeyboard& operator=(const SeatKeyboard&) = delete;

  /// Sends the keymap of `layout`, as a keyboard whose layout the user changed has it, then taps
  /// Shift on it (clients get the keymap of the keyboard used last), and waits until the
  /// compositor took both. Throws std::runtime_error on failure.
  void set_layout(const std::string& layout);
  /// Presses and releases Shift, which types nothing: clients are told the keymap of the seat's
  /// keyboard used last, which may be the stub's own, and this makes it this one's, as the user's
  /// next key on their keyboard would.
  void tap_shift();

 private:
  wl_display* display_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
};

}  // namespace testing_support
