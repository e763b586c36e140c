#pragma once
// Real input on a wlroots compositor (sway, labwc, river, Hyprland, wayfire): the virtual pointer
// and keyboard protocols, with the same semantics as the X11 desktop injector.

#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "desktop_injector/guarded.h"
#include "desktop_injector/x11_clipboard.h"
#include "injector/injector.h"
#include "support/error.h"
#include "wlroots_injector/wayland_connection.h"
#include "wlroots_injector/wlroots_input.h"

namespace targets {
inline constexpr std::string_view wlroots_injector = "quorvane_rc_stub::wlroots_injector";
}  // namespace targets

/// Builds the wlroots injector on `connection` (not yet started). `clipboard` serves the clipboard
/// calls; without one, setting fails and reading gives the empty text. Starts the connection's
/// event thread.
Result<std::shared_ptr<Injector>> make_wlroots_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard);

/// Wheel amounts received but not sent yet, in notches.
struct WaylandWheelAccum {
  float horizontal = 0.0f;
  float vertical = 0.0f;
};

/// Every piece of state has its own lock; the only nesting is pressed_mods before input_layer.
/// Safe to call from any number of threads at once.
class WlrootsInjector final : public Injector {
 public:
  WlrootsInjector(std::shared_ptr<WaylandConnection> connection,
                  std::unique_ptr<WlrootsInput> input, std::unique_ptr<ClipboardLayer> clipboard);
  /// Stops the event thread, releases the keys still held, closes the clipboard, then the
  /// connection.
  ~WlrootsInjector() override;

  Result<void> mouse_move(float x, float y) override;
  Result<void> mouse_button(PointerButton button, bool down, float x, float y) override;
  /// Whole notches are sent, fractions kept. Non-finite amounts are dropped and at most
  /// kMaxNotchesPerEvent notches per axis are sent for one event; the excess is dropped.
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override;
  Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) override;
  Result<void> clip_set_text(std::string_view text) override;
  Result<std::string> clip_get_text() override;
  Result<void> release_all() override;
  /// Waits out the input call in progress; afterwards only releases reach the compositor.
  Result<void> shutdown() override;

  static constexpr int kMaxNotchesPerEvent = 100;

 private:
  using Layer = std::unique_ptr<WlrootsInput>;
  using Clipboard = std::unique_ptr<ClipboardLayer>;

  /// Layout fractions to a position in the layout box, asking the box every time.
  Result<std::pair<std::pair<unsigned, unsigned>, LayoutBox>> layout_point(float x, float y);
  /// Presses or releases modifier keys until the compositor holds exactly `wanted`.
  Result<void> apply_modifiers(KeyMods wanted);
  /// The same, with the pressed_mods and input_layer locks already held.
  Result<void> modifiers_locked(KeyMods& held, WlrootsInput& layer, KeyMods wanted);

  // Declared first so that it is closed last, after everything that sends on it.
  std::shared_ptr<WaylandConnection> connection_;
  Guarded<Clipboard> clipboard_;
  Guarded<WaylandWheelAccum> wheel_accum_{"wheel_accum"};
  Guarded<Layer> input_layer_;
  Guarded<std::unordered_set<PointerButton>> pressed_buttons_{"pressed_buttons"};
  Guarded<std::unordered_set<std::uint32_t>> pressed_keys_{"pressed_keys"};
  Guarded<KeyMods> pressed_mods_{"pressed_mods"};
  // Set under the input_layer lock, read under it.
  bool stopped_ = false;
};
