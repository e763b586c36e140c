#pragma once
// What one desktop's input backend does that no other does alike: where the pointer can go, and
// how a button, a wheel notch, a modifier, the key of a HID usage and a typed character reach
// that desktop. CoreInjector (core_injector.h) drives it and keeps everything else: what is held,
// the wheel fractions, the key delay, release_all and shutdown.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "injector/injector.h"
#include "injector/layout_box.h"
#include "injector/scroll_axis.h"
#include "keys/key_mode.h"
#include "support/error.h"

/// Not thread-safe: called on the desktop loop's thread only, one call at a time. A failure is an
/// error value saying what the desktop refused; the core adds what the call was ("button() failed",
/// "key() failed for HID 0x0004").
class InputDevice {
 public:
  virtual ~InputDevice() = default;

  /// The key mode `key` reads usages in, fixed for the device's life.
  [[nodiscard]] virtual KeyMode key_mode() const noexcept = 0;
  /// Whether `hid_usage` has a key in the key mode. Asked before anything of a key event is sent,
  /// so that a usage without a key leaves no modifier pressed behind it.
  [[nodiscard]] virtual bool has_key(std::uint32_t hid_usage) const noexcept = 0;
  /// The error a text stops with when its character `index` (0-based) of `count` fails; the
  /// failure itself is its cause.
  [[nodiscard]] virtual std::string text_failure(std::size_t index, std::size_t count) const = 0;
  /// The pause after each key event of `modifier` and `key` before the next key event may reach
  /// the desktop; zero for none. The core keeps it: those calls return once their event is
  /// sent, without waiting it out.
  [[nodiscard]] virtual std::chrono::milliseconds key_delay() const noexcept {
    return std::chrono::milliseconds{0};
  }
  /// The pause after each typed character before the next one, waited out on a timer.
  [[nodiscard]] virtual std::chrono::milliseconds text_pause() const noexcept {
    return std::chrono::milliseconds{0};
  }
  /// The box as the desktop describes it now (asked before every move).
  virtual Result<LayoutBox> layout_box() = 0;
  /// Puts the pointer at (x, y) of `box` (0 to width, 0 to height; the width itself is the edge).
  virtual Result<void> move_to(unsigned x, unsigned y, const LayoutBox& box) = 0;
  /// Presses or releases a button where the pointer is.
  virtual Result<void> button(PointerButton button, bool down) = 0;
  /// One wheel notch; positive is down or right.
  virtual Result<void> notch(ScrollAxis axis, bool positive) = 0;
  /// Presses or releases the modifier key of held_input::kModifierFlags[index].
  virtual Result<void> modifier(std::size_t index, bool down) = 0;
  /// Presses or releases the key of a usage for which has_key holds; a release goes to the key
  /// its press went to.
  virtual Result<void> key(std::uint32_t hid_usage, bool down) = 0;
  /// Runs before the modifiers and key of every key event (a seat's new keymap is taken up).
  virtual Result<void> before_key() { return {}; }
  /// Refuses a whole text before any of it is typed, for a device that can tell up front that a
  /// character cannot be typed. The error is returned as it is.
  virtual Result<void> check_text(std::u32string_view /*characters*/) { return {}; }
  /// Types rest.front(), with none of the pages' keys or modifiers held, by whatever the desktop's
  /// layout offers; `rest` is the text from this character on, for a device that prepares several
  /// characters at once. Returns nullopt once typed, or how long to wait before trying the same
  /// character again (nothing was sent); the desktop loop waits it out on a timer.
  virtual Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) = 0;
  /// Undoes what typing changed on the desktop (bound keys, a keymap of its own): all of it when
  /// `now`, else what may be undone already. Returns how long until the rest may be undone; zero
  /// when nothing is left. The error is returned as it is.
  virtual Result<std::chrono::milliseconds> end_text(bool /*now*/) {
    return std::chrono::milliseconds{0};
  }
  /// Waits, boundedly, until the desktop has applied what release_all sent: the process may end
  /// right after it.
  virtual void settle() {}
};
