#pragma once
// Real input on a wlroots compositor (sway, labwc, river, Hyprland, wayfire): the virtual pointer
// and keyboard protocols, with the same semantics as the X11 desktop injector.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "injector/clipboard_layer.h"
#include "injector/guarded.h"
#include "injector/held_input.h"
#include "injector/injector.h"
#include "injector/key_mode.h"
#include "keyboard_layout/keymap_search.h"
#include "support/error.h"
#include "wayland/wayland_connection.h"
#include "wlroots_injector/wlroots_device.h"
#include "wlroots_injector/wlroots_input.h"

namespace targets {
inline constexpr std::string_view wlroots_injector = "quorvane_rc_stub::wlroots_injector";
}  // namespace targets

/// Builds the wlroots injector on `connection` (not yet started) for key mode `mode`. `clipboard`
/// serves the clipboard calls; without one, setting fails and reading gives the empty text.
/// Starts the connection's event thread.
Result<std::shared_ptr<Injector>> make_wlroots_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard,
    KeyMode mode);

/// Wheel amounts received but not sent yet, in notches.
struct WaylandWheelAccum {
  float horizontal = 0.0f;
  float vertical = 0.0f;
};

/// Every piece of state has its own lock. Nesting, always in this order: pressed_mods before
/// input_layer, and input_layer before pressed_buttons, pressed_keys and wheel_accum, as on X11:
/// a press and its record are one critical section with release_all. Safe to call from any
/// number of threads at once.
class WlrootsInjector final : public Injector {
 public:
  /// Drives `device`. `connection`, when given, is the one the device and the clipboard talk
  /// on: its event thread is stopped before anything is destroyed, and it is closed last.
  /// `mode` says how usages become keys: the device's keymap must be the one that mode reads
  /// keys in (the US one, or the seat's).
  WlrootsInjector(std::unique_ptr<WlrootsDevice> device, std::unique_ptr<ClipboardLayer> clipboard,
                  std::shared_ptr<WaylandConnection> connection = nullptr,
                  KeyMode mode = KeyMode::Us);
  /// Stops the event thread, releases the keys still held, closes the clipboard, then the
  /// connection.
  ~WlrootsInjector() override;

  Result<void> mouse_move(float x, float y) override;
  /// A press needs the layout box; a release goes out without it, after shutdown too.
  Result<void> mouse_button(PointerButton button, bool down, float x, float y) override;
  /// Whole notches are sent, fractions kept. Non-finite amounts are dropped and at most
  /// kMaxNotchesPerEvent notches per axis are sent for one event; the excess is dropped.
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override;
  Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) override;
  /// Characters no key of the keymap types are bound to free keycodes of a temporary keymap,
  /// as many of the rest of the text as fit at once; the keyboard's own keymap is put back
  /// before this returns, whatever the outcome.
  Result<void> type_text(std::u32string_view characters, std::stop_token stop) override;
  Result<void> clip_set_text(std::string_view text) override;
  Result<std::string> clip_get_text() override;
  /// Releases everything under one hold of the input layer, tries every release, then waits
  /// (at most a second) for the compositor to apply them. Returns the first failure.
  Result<void> release_all() override;
  /// Waits out the input call in progress; afterwards only releases reach the compositor.
  Result<void> shutdown() override;
  [[nodiscard]] KeyMode key_mode() const noexcept override { return mode_; }

  static constexpr int kMaxNotchesPerEvent = 100;

 private:
  friend class WlrootsInjectorTestAccess;
  using Layer = std::unique_ptr<WlrootsDevice>;
  using Clipboard = std::unique_ptr<ClipboardLayer>;

  /// Moves to fractions of the layout box, asked for every time. The input layer is held.
  Result<void> move_locked(WlrootsDevice& device, float x, float y) const;
  /// Moves, best effort, then presses or releases; recorded once it went out. Input layer held.
  Result<void> button_tracked(WlrootsDevice& device, PointerButton button, bool down, float x,
                              float y);
  /// Presses or releases modifier keys until the compositor holds exactly `wanted`, recording
  /// each as it goes out; pressed_mods and input_layer are held.
  Result<void> modifiers_locked(held_input::HeldModifiers& held, WlrootsDevice& device,
                                KeyMods wanted, bool try_all) const;
  /// Releases every recorded button and key and every modifier `held` may have down.
  Result<void> release_locked(held_input::HeldModifiers& held, WlrootsDevice& device);
  /// The key position a usage presses in this injector's key mode.
  [[nodiscard]] std::optional<std::uint32_t> key_of(std::uint32_t hid_usage) const noexcept;
  /// Types one character with the modifiers the pages hold, as flags and as keys, lifted around
  /// it and put back after it: pressed_mods and input_layer are held. `rest` is the text from
  /// this character on; `own` is the keymap that was in force before any temporary one.
  Result<void> character_locked(held_input::HeldModifiers& held, WlrootsDevice& device,
                                std::u32string_view rest, std::shared_ptr<const Keymap>& own);
  /// The character's own keys, no modifier of the pages down; input_layer is held.
  Result<void> type_locked(WlrootsDevice& device, std::u32string_view rest,
                           std::shared_ptr<const Keymap>& own);
  /// The search over `keymap`, rebuilt when the keymap changed. Input layer held.
  keyboard_layout::KeymapSearch& search_for(const std::shared_ptr<const Keymap>& keymap);

  // Declared first so that it is closed last, after everything that sends on it.
  std::shared_ptr<WaylandConnection> connection_;
  Guarded<Clipboard> clipboard_;
  Guarded<WaylandWheelAccum> wheel_accum_{"wheel_accum"};
  Guarded<Layer> input_layer_;
  Guarded<std::unordered_set<PointerButton>> pressed_buttons_{"pressed_buttons"};
  Guarded<std::unordered_set<std::uint32_t>> pressed_keys_{"pressed_keys"};
  Guarded<held_input::HeldModifiers> pressed_mods_{"pressed_mods"};
  // Set under the input_layer lock, read under it.
  bool stopped_ = false;
  const KeyMode mode_;
  // Bumped as each release_all or shutdown begins: a text typed across it stops.
  std::atomic<std::uint64_t> releases_{0};
  // Under the input_layer lock: the search over the keymap last typed in.
  std::shared_ptr<const Keymap> searched_;
  std::optional<keyboard_layout::KeymapSearch> search_;
};
