#pragma once
// Real input on the X11 display: pointer and keyboard through the input layer over libxdo.

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>

#include "desktop_injector/guarded.h"
#include "desktop_injector/x11_clipboard.h"
#include "desktop_injector/xdo_input.h"
#include "injector/injector.h"
#include "support/error.h"

/// Builds the injector that drives the X11 display named by DISPLAY.
Result<std::shared_ptr<Injector>> make_desktop_injector();

/// Wheel amounts received but not sent yet, in notches.
struct WheelAccum {
  float horizontal = 0.0f;
  float vertical = 0.0f;
};

/// Injects through one input layer. Every piece of state has its own lock; the only nesting is
/// pressed_mods before input_layer. Safe to call from any number of threads at once; calls
/// block while the X server works (a key takes the 12 ms key delay).
class DesktopInjector final : public Injector {
 public:
  /// Takes over an open input layer and an open clipboard. Logs the "ready" line.
  DesktopInjector(std::unique_ptr<InputLayer> input_layer,
                  std::unique_ptr<ClipboardLayer> clipboard);

  Result<void> mouse_move(float x, float y) override;
  Result<void> mouse_button(PointerButton button, bool down, float x, float y) override;
  /// Whole notches are sent, fractions kept. Non-finite amounts are dropped and at most
  /// kMaxNotchesPerEvent notches per axis are sent for one event; the excess is dropped.
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override;
  Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) override;
  Result<void> clip_set_text(std::string_view text) override;
  Result<std::string> clip_get_text() override;
  Result<void> release_all() override;
  /// Swaps the input layer, under its lock, for one that only lets releases through.
  Result<void> shutdown() override;

  static constexpr int kMaxNotchesPerEvent = 100;

 private:
  friend class DesktopInjectorTestAccess;
  using Layer = std::unique_ptr<InputLayer>;
  using Clipboard = std::unique_ptr<ClipboardLayer>;

  /// Display fractions to a pixel position on the main display, asking its size every time.
  Result<std::pair<int, int>> viewport_point(float x, float y);
  /// Presses or releases modifier keys until the host holds exactly `wanted`.
  Result<void> apply_modifiers(KeyMods wanted);

  // Declared in this order so that destruction closes the input layer before the clipboard.
  Guarded<Clipboard> clipboard_;
  Guarded<WheelAccum> wheel_accum_{"wheel_accum"};
  Guarded<Layer> input_layer_;
  Guarded<std::unordered_set<PointerButton>> pressed_buttons_{"pressed_buttons"};
  Guarded<std::unordered_set<std::uint32_t>> pressed_keys_{"pressed_keys"};
  Guarded<KeyMods> pressed_mods_{"pressed_mods"};
};
