#include "backends/x11/desktop_injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "backends/x11/evdev_keycodes.h"
#include "backends/x11/x11_clipboard.h"
#include "injector/held_input.h"
#include "keys/hid_to_evdev.h"
#include "support/logging.h"

using logging::Level;

namespace {

constexpr int button_number(PointerButton button) {
  switch (button) {
    case PointerButton::Left:
      return 1;
    case PointerButton::Middle:
      return 2;
    case PointerButton::Right:
      return 3;
  }
  return 1;
}

// The keys of held_input::kModifierFlags, in that order.
constexpr std::uint32_t kModifierKeysyms[held_input::kModifierCount] = {
    0xFFE1,  // Shift_L
    0xFFE3,  // Control_L
    0xFFE9,  // Alt_L
    0xFFEB,  // Super_L
};

// X keycodes of a server with evdev keycodes are the Linux key codes moved up by 8, the lowest
// keycode the core protocol allows.
constexpr int kEvdevKeycodeOffset = 8;

// The physical mode presses key positions, which only an evdev-numbered server has where the
// position table puts them. Elsewhere the default mode is kept, and said so.
KeyMode mode_in_force(KeyMode asked) {
  if (asked != KeyMode::Physical) return asked;
  auto name = x11_keycodes_name();
  if (name && names_evdev_keycodes(*name)) return KeyMode::Physical;
  logging::emit(Level::Warn, targets::desktop_injector,
                "physical keys need evdev keycodes \u2014 keeping the default key mode",
                {{"keycodes", logging::Display{name ? *name : name.error().message}},
                 {"keys", logging::Display{to_string(KeyMode::Us)}}});
  return KeyMode::Us;
}

class X11Device final : public InputDevice {
 public:
  X11Device(std::unique_ptr<InputLayer> layer, KeyMode mode)
      : layer_(std::move(layer)), mode_(mode) {}

  [[nodiscard]] KeyMode key_mode() const noexcept override { return mode_; }
  [[nodiscard]] bool has_key(std::uint32_t hid_usage) const noexcept override {
    return by_position(hid_usage) ? hid_usage_to_key_position(hid_usage).has_value()
                                  : hid_usage_to_key(hid_usage).has_value();
  }
  [[nodiscard]] std::string text_failure(std::size_t index, std::size_t count) const override {
    return fmt::format("type_text failed at character {} of {}", index + 1, count);
  }
  [[nodiscard]] std::chrono::milliseconds key_delay() const noexcept override { return kKeyDelay; }

  Result<LayoutBox> layout_box() override {
    auto size = layer_->main_display_size();
    if (!size) return fail(std::move(size).error());
    return LayoutBox{0, 0, size->width, size->height};
  }
  // A pixel from 2^31 up is INT_MAX: the server keeps the pointer on the screen.
  Result<void> move_to(unsigned x, unsigned y, const LayoutBox& /*box*/) override {
    return layer_->move_to(to_int(x), to_int(y));
  }
  Result<void> button(PointerButton button, bool down) override {
    return layer_->button(button_number(button), down);
  }
  // Buttons 4 and 5 scroll up and down, 6 and 7 left and right: one click, one notch.
  Result<void> notch(ScrollAxis axis, bool positive) override {
    if (axis == ScrollAxis::Vertical) return layer_->click(positive ? 5 : 4);
    return layer_->click(positive ? 7 : 6);
  }
  Result<void> modifier(std::size_t index, bool down) override {
    return layer_->key(KeyTarget::keysym(kModifierKeysyms[index]), down);
  }
  Result<void> key(std::uint32_t hid_usage, bool down) override {
    if (by_position(hid_usage)) {
      const auto position = hid_usage_to_key_position(hid_usage);
      if (!position) return fail(kNoKey);
      return layer_->key_code(static_cast<int>(*position) + kEvdevKeycodeOffset, down);
    }
    const auto target = hid_usage_to_key(hid_usage);
    if (!target) return fail(kNoKey);
    return layer_->key(*target, down);
  }
  Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) override {
    return layer_->type_character(rest.front());
  }
  Result<std::chrono::milliseconds> end_text(bool now) override {
    return layer_->unbind_text_keys(now);
  }

 private:
  static constexpr const char* kNoKey =
      "you tried to simulate invalid input: (the HID usage has no key)";

  static int to_int(unsigned pixel) { return static_cast<int>(std::min<unsigned>(pixel, INT_MAX)); }
  // The physical mode sends every usage with a key position by that position, but the keypad's,
  // whose digits and signs stay those of the default mode.
  [[nodiscard]] bool by_position(std::uint32_t hid_usage) const noexcept {
    return mode_ == KeyMode::Physical && !is_keypad_usage(hid_usage);
  }

  std::unique_ptr<InputLayer> layer_;
  const KeyMode mode_;
};

}  // namespace

std::unique_ptr<InputDevice> x11_input_device(std::unique_ptr<InputLayer> input_layer,
                                              KeyMode mode) {
  return std::make_unique<X11Device>(std::move(input_layer), mode);
}

std::shared_ptr<CoreInjector> make_desktop_injector(std::unique_ptr<InputLayer> input_layer,
                                                    std::unique_ptr<ClipboardLayer> clipboard,
                                                    KeyMode mode) {
  auto injector = std::make_shared<CoreInjector>(x11_input_device(std::move(input_layer), mode),
                                                 std::move(clipboard));
  logging::emit(Level::Info, targets::desktop_injector,
                "DesktopInjector ready \u2014 real OS input injection active");
  return injector;
}

Result<std::shared_ptr<Injector>> make_desktop_injector(KeyMode mode) {
  auto layer = open_xdo_input();
  if (!layer) {
    return fail(std::move(layer).error().context(
        fmt::format("failed to initialise {} (is the display available?)", kInputLayerName)));
  }
  auto clipboard = X11Clipboard::open();
  if (!clipboard) {
    layer->reset();  // closed before the failure is reported; no key is held yet
    return fail(std::move(clipboard).error().context("failed to initialise clipboard"));
  }
  return std::shared_ptr<Injector>(make_desktop_injector(
      std::move(*layer), std::make_unique<X11Clipboard>(std::move(*clipboard)),
      mode_in_force(mode)));
}
