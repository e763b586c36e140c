#pragma once
// The devices a Wayland injector drives: a pointer and a keyboard on the compositor that speak
// Linux key and button codes and xkb keymaps, and the box of outputs (LayoutBox, in the
// compositor's logical coordinates) that absolute motion spans. WaylandDevice turns one into
// the held-input core's device. The real ones are WlrootsInput's and KWin's; unit tests put a
// scripted device in their place.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "injector/input_device.h"
#include "injector/layout_box.h"
#include "injector/scroll_axis.h"
#include "keys/keymap_search.h"
#include "support/error.h"
#include "wayland/keymap.h"

/// The keymap the keys are read in, and the locks and layout the keyboard holds in it.
struct KeymapInForce {
  std::shared_ptr<const Keymap> keymap;
  keyboard_layout::LockedState locked;
};

/// Not thread-safe: the injector holds its input-layer lock around every call. Every failure is
/// an error value whose message is "simulating input failed: (...)".
class VirtualInput {
 public:
  virtual ~VirtualInput() = default;
  /// The layout box as the compositor last described it.
  virtual Result<LayoutBox> layout_box() const = 0;
  /// Puts the pointer at (x, y) within a box of `extent` (0 to width, 0 to height).
  virtual Result<void> move_to(unsigned x, unsigned y, const LayoutBox& extent) = 0;
  /// Presses or releases a Linux button code (BTN_LEFT ...).
  virtual Result<void> button(std::uint32_t code, bool down) = 0;
  /// One wheel notch; positive is down or right.
  virtual Result<void> notch(ScrollAxis axis, bool positive) = 0;
  /// Presses or releases a Linux key code.
  virtual Result<void> key(std::uint32_t evdev_key, bool down) = 0;
  /// The keymap keys are read in now. A keymap the seat announced since the last key call is
  /// taken up first, unless one given to use_keymap is in force.
  virtual Result<KeymapInForce> keymap() = 0;
  /// Makes `keymap` the one keys are read in until the next use_keymap; nullptr puts back the
  /// keyboard's own (the seat's newest, in the physical key mode). Returns once the compositor
  /// has applied it.
  virtual Result<void> use_keymap(std::shared_ptr<const Keymap> keymap) = 0;
  /// Keys are read in `layout` (a group of the keymap) from now on; nullopt leaves the layout to
  /// the keys again.
  virtual Result<void> use_layout(std::optional<std::uint32_t> layout) = 0;
  /// Waits, at most `timeout`, until the compositor has applied everything sent so far.
  virtual Result<void> settle(std::chrono::milliseconds timeout) = 0;
  /// Until end_batch, requests may be held back to go out together: a character's key events
  /// then reach the compositor, and from it the focused client, in one write instead of one per
  /// event. A client that stops reading for a while is disconnected by its compositor once its
  /// socket holds a few hundred writes, whatever their size.
  virtual void begin_batch() {}
  /// Sends what begin_batch held back.
  virtual Result<void> end_batch() { return {}; }
};
