#pragma once
// The input-synthesis layer: pointer and keyboard requests turned into libxdo calls.

#include <chrono>
#include <memory>
#include <optional>

#include "keys/key_translation.h"
#include "support/error.h"

/// Size of the main display in pixels.
struct DisplaySize {
  unsigned width;
  unsigned height;
  friend bool operator==(const DisplaySize&, const DisplaySize&) = default;
};

/// The pause every key event of a page is followed by before the next key event may reach the
/// display.
inline constexpr std::chrono::milliseconds kKeyDelay{12};

/// The narrow seam between DesktopInjector and the X server. Not thread-safe: the injector
/// holds its input-layer lock around every call. Every failure is an error value whose
/// message is "simulating input failed: (...)" or "you tried to simulate invalid input: (...)".
class InputLayer {
 public:
  /// Releases the keys it still holds (targets in the order they were pressed, then keycodes in
  /// theirs), then disconnects.
  virtual ~InputLayer() = default;
  /// The size of screen 0 as libxdo's viewport query gives it: the first Xinerama screen where
  /// Xinerama is active, else the root window. Where the server announces changes of its
  /// screens (RandR 1.2 or later) the answer is kept until one is announced, so that most calls
  /// ask the server nothing; elsewhere every call asks.
  virtual Result<DisplaySize> main_display_size() = 0;
  /// Puts the pointer at a pixel position of screen 0.
  virtual Result<void> move_to(int x, int y) = 0;
  /// Presses (down) or releases an X core pointer button (1 to 7) where the pointer is.
  virtual Result<void> button(int button, bool down) = 0;
  /// Presses and releases a button: one wheel notch for buttons 4 to 7.
  virtual Result<void> click(int button) = 0;
  /// Presses or releases the key of `target`. A press goes to the keycode that gives the target
  /// in the current layout (followed across layout changes); a release goes to the keycode its
  /// press went to. Keeps its own ordered list of pressed targets: a press appends, a release
  /// removes every equal entry. Returns once the event is sent: the key delay after it is the
  /// caller's to keep, except for a release that goes to two keycodes (the key delay between
  /// them) or ends a keycode's loan (which lasts the key delay after the release, so that a
  /// client reading the release still finds the keysym): those wait it out in place.
  virtual Result<void> key(KeyTarget target, bool down) = 0;
  /// Presses or releases the key at an X keycode as it is, whatever it gives in the layout; it
  /// never waits. Keeps its own ordered list of pressed keycodes, as `key` does for targets.
  /// A keycode outside the server's range is invalid input.
  virtual Result<void> key_code(int keycode, bool down) = 0;

  /// Types one character of a text, with nothing of the pages' held: by the key and modifier
  /// keys that produce it in the current layout and lock state, else by a spare keycode bound to
  /// it (text_keys.h). Returns nullopt once typed, or how long to wait before a spare keycode is
  /// free to bind (nothing was sent). A layer that cannot type text fails.
  virtual Result<std::optional<std::chrono::milliseconds>> type_character(char32_t /*c*/) {
    return fail("simulating input failed: (this input layer cannot type text)");
  }
  /// Undoes the spare-keycode bindings of typed text whose hold has passed, or all of them when
  /// `now`. Returns how long until the next remaining one may be undone; zero when none is left.
  virtual Result<std::chrono::milliseconds> unbind_text_keys(bool /*now*/) {
    return std::chrono::milliseconds{0};
  }
};

/// The short name of the layer that stands in the construction error.
inline constexpr const char* kInputLayerName = "xdo";

/// Opens libxdo on the display named by DISPLAY. On failure logs the two connection-failure
/// lines (target xdo_input) and returns the connection error.
Result<std::unique_ptr<InputLayer>> open_xdo_input();
