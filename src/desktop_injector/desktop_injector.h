#pragma once
// Real input on the X11 display: pointer and keyboard through the input layer over libxdo.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include "desktop_injector/x11_clipboard.h"
#include "desktop_injector/xdo_input.h"
#include "injector/guarded.h"
#include "injector/held_input.h"
#include "injector/injector.h"
#include "injector/key_mode.h"
#include "support/error.h"

/// Builds the injector that drives the X11 display named by DISPLAY.
Result<std::shared_ptr<Injector>> make_desktop_injector(KeyMode mode = KeyMode::Us);

/// Wheel amounts received but not sent yet, in notches.
struct WheelAccum {
  float horizontal = 0.0f;
  float vertical = 0.0f;
};

/// Injects through one input layer. Every piece of state has its own lock. Nesting, always in this
/// order: pressed_mods before input_layer (a key and the modifiers it asks for are one critical
/// section), and input_layer before pressed_buttons, pressed_keys and wheel_accum (a press and
/// its record are one critical section with release_all). Safe to call from any number of
/// threads at once; calls block while the X server works (a key takes the 12 ms key delay),
/// except the try_ calls, which give up rather than wait for the input layer.
class DesktopInjector final : public Injector {
 public:
  /// Takes over an open input layer and an open clipboard. Logs the "ready" line. `mode` is the
  /// key mode in force, already checked against the display (see make_desktop_injector).
  DesktopInjector(std::unique_ptr<InputLayer> input_layer,
                  std::unique_ptr<ClipboardLayer> clipboard, KeyMode mode = KeyMode::Us);

  Result<void> mouse_move(float x, float y) override;
  Result<void> mouse_button(PointerButton button, bool down, float x, float y) override;
  /// Whole notches are sent, fractions kept. Non-finite amounts are dropped and at most
  /// kMaxNotchesPerEvent notches per axis are sent for one event; the excess is dropped.
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override;
  /// In the physical mode a usage presses the X keycode of its key position (evdev code + 8),
  /// except on the keypad, which types its digits and signs in either mode; the flags in `mods`
  /// press the left-hand modifier keys in both.
  Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) override;
  /// Per character: lifts the modifiers the pages hold (flags and modifier keys held as keys),
  /// types the character through the input layer and puts them back, under pressed_mods and
  /// input_layer. Waits for a spare keycode with no lock held. Ends by undoing the spare-key
  /// bindings once their hold has passed.
  Result<void> type_text(std::u32string_view characters, std::stop_token stop) override;
  Result<void> clip_set_text(std::string_view text) override;
  Result<std::string> clip_get_text() override;
  /// Releases everything, each release under the same hold of the input layer as the presses
  /// it answers. Tries every release; returns the first failure (a refused release, a poisoned
  /// lock), else success.
  Result<void> release_all() override;
  /// Swaps the input layer, under its lock, for one that only lets releases through.
  Result<void> shutdown() override;

  /// Pointer calls made only when the input layer is free at once; the wheel also only when it
  /// sends at most kMaxInlineNotches notches, each of which waits for the server.
  std::optional<Result<void>> try_mouse_move(float x, float y) override;
  std::optional<Result<void>> try_mouse_button(PointerButton button, bool down, float x,
                                               float y) override;
  std::optional<Result<void>> try_mouse_wheel(float dx, float dy, float x, float y) override;

  [[nodiscard]] KeyMode key_mode() const noexcept override { return key_mode_; }

  static constexpr int kMaxNotchesPerEvent = 100;
  static constexpr int kMaxInlineNotches = 4;

 private:
  friend class DesktopInjectorTestAccess;
  using Layer = std::unique_ptr<InputLayer>;
  using Clipboard = std::unique_ptr<ClipboardLayer>;

  /// Asks the main display's size, then moves to the fractions' pixel. The lock is held.
  static Result<void> move_locked(InputLayer& layer, float x, float y);
  /// Moves to (x, y), best effort, then presses or releases the button. A press needs the
  /// display size; a release goes out without it. The lock is held.
  static Result<void> button_locked(InputLayer& layer, PointerButton button, bool down, float x,
                                    float y);
  /// button_locked, recorded in pressed_buttons once it went out. The input layer is held.
  Result<void> button_tracked(InputLayer& layer, PointerButton button, bool down, float x, float y);
  /// Sends the notches, vertical first. The lock is held.
  static Result<void> notches_locked(InputLayer& layer, int sx, int sy);
  /// Presses or releases modifier keys until the host holds exactly `wanted`, recording each as
  /// it goes out; pressed_mods and input_layer are held. See held_input::sync_modifiers.
  static Result<void> modifiers_locked(held_input::HeldModifiers& held, InputLayer& layer,
                                       KeyMods wanted, bool try_all);
  /// Presses or releases the key of a usage that has one, the way the key mode sends it. The
  /// input layer is held.
  Result<void> usage_locked(InputLayer& layer, std::uint32_t hid_usage, bool down) const;
  /// Releases every recorded button and key and every modifier `held` may have down, trying
  /// them all. The input layer is held; pressed_mods too unless `held` is a stand-in.
  Result<void> release_locked(held_input::HeldModifiers& held, InputLayer& layer);
  /// One character of a text, the pages' modifiers lifted around it; pressed_mods and
  /// input_layer are held. See InputLayer::type_character for the result.
  Result<std::optional<std::chrono::milliseconds>> character_locked(held_input::HeldModifiers& held,
                                                                    InputLayer& layer, char32_t c);

  const KeyMode key_mode_;
  // Declared in this order so that destruction closes the input layer before the clipboard.
  Guarded<Clipboard> clipboard_;
  Guarded<WheelAccum> wheel_accum_{"wheel_accum"};
  Guarded<Layer> input_layer_;
  Guarded<std::unordered_set<PointerButton>> pressed_buttons_{"pressed_buttons"};
  Guarded<std::unordered_set<std::uint32_t>> pressed_keys_{"pressed_keys"};
  Guarded<held_input::HeldModifiers> pressed_mods_{"pressed_mods"};
  // Counts the release_all and shutdown calls begun: a text stops when it changes.
  std::atomic<std::uint64_t> interruptions_{0};
};
