#pragma once
// The devices the wlroots injector drives: a pointer and a keyboard on the compositor, and the
// box of outputs that absolute motion spans. The real ones are WlrootsInput's; unit tests put a
// scripted device in their place.

#include <chrono>
#include <cstdint>

#include "support/error.h"

/// The bounding box of every output in the compositor's logical coordinates.
struct LayoutBox {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

enum class ScrollAxis : std::uint8_t { Vertical, Horizontal };

/// Not thread-safe: the injector holds its input-layer lock around every call. Every failure is
/// an error value whose message is "simulating input failed: (...)".
class WlrootsDevice {
 public:
  virtual ~WlrootsDevice() = default;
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
  /// Waits, at most `timeout`, until the compositor has applied everything sent so far.
  virtual Result<void> settle(std::chrono::milliseconds timeout) = 0;
};
