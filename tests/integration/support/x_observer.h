#pragma once
// Watches an X display from a connection of its own: a full-screen window with the input focus
// that records key and button events in order, and XInput2 raw events on the root window,
// which the server emits once per device event whatever window it goes to.

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace testing_support {

using namespace std::chrono_literals;

/// Raw device events counted since the observer started (or since clear()).
struct RawCounts {
  int key_press = 0;
  int key_release = 0;
  int button_press[10] = {};  // by button number
  int button_release[10] = {};
};

class XObserver {
 public:
  /// Connects to `display`, maps its window over the whole screen and focuses it.
  /// Throws std::runtime_error when the display cannot be opened or lacks XInput 2.2.
  explicit XObserver(const std::string& display);
  ~XObserver();
  XObserver(const XObserver&) = delete;
  XObserver& operator=(const XObserver&) = delete;

  /// Events the window received, oldest first, as "down a", "up Shift_L", "press 1",
  /// "release 5". Keys are named by their unshifted keysym.
  std::vector<std::string> events();
  /// The same key events, named by the keysym the key state selects ("A" under Shift).
  std::vector<std::string> typed();
  /// Waits until at least `count` events have arrived; false at the deadline.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds deadline = 5s);
  /// A round trip, then reads everything that arrived: whatever the server did before is in.
  void sync();
  void clear();

  RawCounts raw();
  /// Pointer position on the root window.
  std::pair<int, int> pointer();
  /// Waits until the pointer is at (x, y); false at the deadline.
  bool wait_for_pointer(int x, int y, std::chrono::milliseconds deadline = 5s);
  /// Core pointer buttons 1 to 5 currently down, as a bit mask (bit 0 is button 1).
  unsigned buttons_down();
  /// Keysym names (unshifted) of keys currently down, sorted.
  std::vector<std::string> keys_down();
  /// Whether Num Lock is locked on, and setting it as a user would.
  bool num_lock();
  void set_num_lock(bool on);
  /// The same for Caps Lock.
  bool caps_lock();
  void set_caps_lock(bool on);
  /// The layout (XKB group) in force, and locking one as a layout switcher does.
  int layout_group();
  void lock_layout_group(int group);
  /// How many keycodes give no keysym at all.
  int empty_keycodes();
  /// Binds every keycode that gives no keysym to `keysym`, leaving none spare; returns how many.
  int fill_empty_keycodes(unsigned long keysym);

 private:
  void pump();

  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  int xi_opcode_ = 0;
  std::vector<std::string> events_;
  std::vector<std::string> typed_;
  RawCounts raw_;
};

}  // namespace testing_support
