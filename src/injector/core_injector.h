#pragma once
// The Injector of every real backend: presses, modifiers, wheel fractions, the key delay,
// release_all, shutdown and the steps of typed text kept once, over a device that only knows how
// to reach its desktop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>

#include "injector/clipboard_layer.h"
#include "injector/held_input.h"
#include "injector/injector.h"
#include "injector/input_device.h"
#include "support/error.h"

/// Lives on the desktop loop's thread, which makes every call but the clipboard's: no state
/// needs a lock. The clipboard is the clipboard worker's alone. The device's key delay is kept
/// here: between the events of one call by waiting in place (nothing may come between a key
/// and the modifiers it asked for), and before a call's first event by the owner, which waits
/// on a timer until keys_open_at() while other pages' input goes on.
class CoreInjector : public Injector {
 public:
  /// Takes over an open device and clipboard; logs nothing (the backend says it is ready).
  CoreInjector(std::unique_ptr<InputDevice> device, std::unique_ptr<ClipboardLayer> clipboard);

  /// The layout box is asked each time; fractions are clamped to 0..1, scaled in 32-bit floats
  /// and truncated (NaN gives 0), so that 1.0 is the width itself.
  Result<void> mouse_move(float x, float y) override;
  /// Moves, best effort, then presses or releases. A press needs the layout box; a release goes
  /// out without it, after shutdown too.
  Result<void> mouse_button(PointerButton button, bool down, float x, float y) override;
  /// Whole notches are sent, vertical first, fractions kept. Non-finite amounts are dropped and
  /// at most kMaxNotchesPerEvent notches per axis are sent for one event; the excess is dropped.
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override;
  /// The flags in `mods` press and release modifier keys, in flag order, before the key.
  Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) override;
  [[nodiscard]] bool has_key(std::uint32_t hid_usage) const noexcept override {
    return device_->has_key(hid_usage);
  }
  [[nodiscard]] std::chrono::steady_clock::time_point keys_open_at() const noexcept override {
    return keys_open_at_;
  }

  Result<void> begin_text(std::u32string_view characters) override;
  /// Lifts the modifiers the pages hold (flags, and modifier keys held as keys), has the device
  /// type the character and puts them back.
  Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) override;
  [[nodiscard]] std::chrono::milliseconds text_pause() const noexcept override {
    return device_->text_pause();
  }
  Result<std::chrono::milliseconds> end_text(bool now) override;
  [[nodiscard]] std::string text_failure(std::size_t index, std::size_t count) const override {
    return device_->text_failure(index, count);
  }
  [[nodiscard]] std::uint64_t interruptions() const noexcept override { return interruptions_; }

  Result<void> clip_set_text(std::string_view text) override;
  /// Every clipboard-side failure reads as the empty text.
  Result<std::string> clip_get_text() override;
  /// Releases everything, tries every release, undoes what texts changed, then lets the device
  /// settle. Returns the first failure.
  Result<void> release_all() override;
  /// Afterwards presses, moves, notches and texts fail without reaching the device, while
  /// releases still go out.
  Result<void> shutdown() override;

  [[nodiscard]] KeyMode key_mode() const noexcept override { return device_->key_mode(); }
  void set_owner(InjectorOwner* owner) override { owner_.store(owner); }

  static constexpr int kMaxNotchesPerEvent = 100;

 protected:
  /// Hands `work` to the injector's owner; false, with `work` dropped, while it has none (before
  /// it started, after it stopped).
  bool post_to_owner(std::function<void()> work);

 private:
  struct WheelAccum {
    float horizontal = 0.0f;
    float vertical = 0.0f;
  };

  Result<void> move_to(float x, float y);
  /// Sends the notches, vertical first.
  Result<void> notches(int sx, int sy);
  /// Sends one key event with `send` once the key delay after the last one has passed, and
  /// starts the delay after it, sent or not.
  template <class Send>
  Result<void> key_event(Send&& send);
  /// See held_input::sync_modifiers.
  Result<void> sync_modifiers(KeyMods wanted, bool try_all);
  /// The device's key of a usage, its failure named after the usage.
  Result<void> usage(std::uint32_t hid_usage, bool down);
  /// Releases every recorded button and key and every modifier that may be down, trying them
  /// all.
  Result<void> release_held();

  // Declared in this order so that destruction closes the device before the clipboard.
  std::unique_ptr<ClipboardLayer> clipboard_;
  std::unique_ptr<InputDevice> device_;
  bool stopped_ = false;  // set by shutdown
  std::chrono::steady_clock::time_point keys_open_at_{};
  WheelAccum wheel_accum_;
  std::unordered_set<PointerButton> pressed_buttons_;
  std::unordered_set<std::uint32_t> pressed_keys_;
  held_input::HeldModifiers pressed_mods_;
  std::uint64_t interruptions_ = 0;
  // Read by threads of the backend's own (on_owner); set by the owner.
  std::atomic<InjectorOwner*> owner_{nullptr};
};
