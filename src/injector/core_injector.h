#pragma once
// The Injector of every real backend: presses, modifiers, wheel fractions, release_all, shutdown
// and typed text kept once, over a device that only knows how to reach its desktop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "injector/clipboard_layer.h"
#include "injector/guarded.h"
#include "injector/held_input.h"
#include "injector/injector.h"
#include "injector/input_device.h"
#include "support/error.h"

/// Every piece of state has its own lock. Nesting, always in this order: pressed_mods before
/// input_layer (a key and the modifiers it asks for are one critical section), and input_layer
/// before pressed_buttons, pressed_keys and wheel_accum (a press and its record are one critical
/// section with release_all). Safe to call from any number of threads at once; calls block
/// while the desktop works. The device's key delay is kept here: a key event reaches the device
/// only once the delay after the one before has passed, which a call that may wait waits out
/// (between the events of one call with the locks held, so that nothing comes between them;
/// before its first without them), and which a call that may not wait finds passed or is not
/// made. Under Waiting::No a call is made only if the locks it takes are free at once, and a key
/// only if it is the one key event the call sends, no caller waiting may wait for the delay, and
/// the device says it will not wait.
class CoreInjector : public Injector {
 public:
  /// Takes over an open device and clipboard; logs nothing (the backend says it is ready).
  CoreInjector(std::unique_ptr<InputDevice> device, std::unique_ptr<ClipboardLayer> clipboard);

  /// The layout box is asked each time; fractions are clamped to 0..1, scaled in 32-bit floats
  /// and truncated (NaN gives 0), so that 1.0 is the width itself.
  Result<Injected> mouse_move(float x, float y, Waiting waiting) override;
  /// Moves, best effort, then presses or releases. A press needs the layout box; a release goes
  /// out without it, after shutdown too.
  Result<Injected> mouse_button(PointerButton button, bool down, float x, float y,
                                Waiting waiting) override;
  /// Whole notches are sent, vertical first, fractions kept. Non-finite amounts are dropped and
  /// at most kMaxNotchesPerEvent notches per axis are sent for one event; the excess is dropped.
  /// Under Waiting::No only an event of at most kMaxInlineNotches notches, each of which waits
  /// for the desktop, is made; one not made leaves the fractions as they were.
  Result<Injected> mouse_wheel(float dx, float dy, float x, float y, Waiting waiting) override;
  /// The flags in `mods` press and release modifier keys, in flag order, before the key.
  Result<Injected> key(std::uint32_t hid_usage, bool down, KeyMods mods, Waiting waiting) override;
  /// Per character: lifts the modifiers the pages hold (flags, and modifier keys held as keys),
  /// has the device type it and puts them back, under pressed_mods and input_layer. Waits for
  /// the device with no lock held. Ends by having the device undo what typing changed.
  Result<void> type_text(std::u32string_view characters, std::stop_token stop) override;
  /// The clipboard lock is held for the whole call, waits for a slow owner included.
  Result<void> clip_set_text(std::string_view text) override;
  /// Every clipboard-side failure reads as the empty text; only a poisoned lock is an error.
  Result<std::string> clip_get_text() override;
  /// Releases everything under one hold of the input layer, tries every release, undoes what
  /// texts changed, then lets the device settle. Returns the first failure.
  Result<void> release_all() override;
  /// Waits out the input call in progress; afterwards presses, moves, notches and texts fail
  /// without reaching the device, while releases still go out.
  Result<void> shutdown() override;

  [[nodiscard]] KeyMode key_mode() const noexcept override { return device_view_.key_mode(); }

  static constexpr int kMaxNotchesPerEvent = 100;
  static constexpr int kMaxInlineNotches = 4;

 private:
  friend class CoreInjectorTestAccess;
  struct Input {
    std::unique_ptr<InputDevice> device;
    bool stopped = false;  // set by shutdown
    // No key event reaches the device before then: the key delay after the last one.
    std::chrono::steady_clock::time_point keys_open_at{};
    // Key calls waiting, without the locks, for keys_open_at: a call that may not wait leaves
    // the next key event to them, or a page sending keys back to back would never let one in.
    int key_waiters = 0;
  };
  struct WheelAccum {
    float horizontal = 0.0f;
    float vertical = 0.0f;
  };
  using Clipboard = std::unique_ptr<ClipboardLayer>;

  static Result<void> move_locked(Input& input, float x, float y);
  /// The move and the button; recorded in pressed_buttons once it went out. Input layer held.
  Result<void> button_tracked(Input& input, PointerButton button, bool down, float x, float y);
  /// Sends the notches, vertical first. The input layer is held.
  static Result<void> notches_locked(Input& input, int sx, int sy);
  /// Sends one key event with `send` once the key delay after the last one has passed, sleeping
  /// until then, and starts the delay after it, sent or not. The input layer is held.
  template <class Send>
  static Result<void> key_event(Input& input, Send&& send);
  /// See held_input::sync_modifiers; pressed_mods and input_layer are held.
  static Result<void> modifiers_locked(held_input::HeldModifiers& held, Input& input,
                                       KeyMods wanted, bool try_all);
  /// The device's key of a usage, its failure named after the usage. Input layer held.
  static Result<void> usage_locked(Input& input, std::uint32_t hid_usage, bool down);
  /// The modifiers and the key of one key call, recorded; pressed_mods and input_layer are held.
  Result<void> key_locked(held_input::HeldModifiers& held, Input& input, std::uint32_t hid_usage,
                          bool down, KeyMods mods);
  /// Releases every recorded button and key and every modifier `held` may have down, trying
  /// them all. The input layer is held; pressed_mods too unless `held` is a stand-in.
  Result<void> release_locked(held_input::HeldModifiers& held, Input& input);
  /// One character of a text, the pages' modifiers lifted around it; pressed_mods and
  /// input_layer are held. See InputDevice::type_character for the result.
  Result<std::optional<std::chrono::milliseconds>> character_locked(held_input::HeldModifiers& held,
                                                                    Input& input,
                                                                    std::u32string_view rest);

  // The device's const members, which need no lock.
  const InputDevice& device_view_;
  // Declared in this order so that destruction closes the device before the clipboard.
  Guarded<Clipboard> clipboard_;
  Guarded<WheelAccum> wheel_accum_{"wheel_accum"};
  Guarded<Input> input_layer_;
  Guarded<std::unordered_set<PointerButton>> pressed_buttons_{"pressed_buttons"};
  Guarded<std::unordered_set<std::uint32_t>> pressed_keys_{"pressed_keys"};
  Guarded<held_input::HeldModifiers> pressed_mods_{"pressed_mods"};
  // Counts the release_all and shutdown calls begun: a text stops when it changes.
  std::atomic<std::uint64_t> interruptions_{0};
};
