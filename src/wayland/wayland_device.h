#pragma once
// The held-input core's device over a Wayland virtual pointer and keyboard: usages become Linux
// key codes, and text is typed in the keyboard's xkb keymap, with a keymap of its own for the
// characters no key of it types. Knows no compositor: any VirtualInput will do.

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include "injector/input_device.h"
#include "keys/key_mode.h"
#include "keys/keymap_search.h"
#include "wayland/keymap.h"
#include "wayland/virtual_input.h"

/// Whose keymap the device's key codes are read in.
enum class KeymapOwner : std::uint8_t {
  /// The client's: it uploads the keymap (the US one in the default mode) and may put one of its
  /// own in for text (the virtual keyboard protocol).
  Client,
  /// The compositor's, which no client can change (KWin's fake input, the desktop portal): the
  /// default mode finds the keys of the US characters in it, and a text may hold only the
  /// characters it has.
  Compositor,
};

class WaylandDevice final : public InputDevice {
 public:
  /// Drives `device`. With a keymap of the client's, that keymap must be the one `mode` reads
  /// keys in: the US one in the default mode (usages press the keys of their US characters,
  /// right-hand modifiers the left-hand keys), the seat's in the physical mode (usages press
  /// their key positions; the keypad's keys are the same in both). With the compositor's, the
  /// default mode presses the key that types the usage's US character in the compositor's
  /// keymap as it is at the press.
  WaylandDevice(std::unique_ptr<VirtualInput> device, KeyMode mode,
                KeymapOwner owner = KeymapOwner::Client);

  [[nodiscard]] KeyMode key_mode() const noexcept override { return mode_; }
  [[nodiscard]] bool has_key(std::uint32_t hid_usage) const noexcept override;
  [[nodiscard]] std::chrono::milliseconds key_delay() const noexcept override;
  [[nodiscard]] std::chrono::milliseconds text_pause() const noexcept override;
  /// "type_text failed", wherever the text stopped.
  [[nodiscard]] std::string text_failure(std::size_t index, std::size_t count) const override;

  Result<LayoutBox> layout_box() override { return device_->layout_box(); }
  Result<void> move_to(unsigned x, unsigned y, const LayoutBox& box) override {
    return device_->move_to(x, y, box);
  }
  Result<void> button(PointerButton button, bool down) override;
  Result<void> notch(ScrollAxis axis, bool positive) override {
    return device_->notch(axis, positive);
  }
  Result<void> modifier(std::size_t index, bool down) override;
  Result<void> key(std::uint32_t hid_usage, bool down) override;
  /// Takes up a keymap the seat changed to, so that it is in force before the key's events.
  Result<void> before_key() override;
  /// With the compositor's keymap: refuses a text holding characters it has no key for.
  Result<void> check_text(std::u32string_view characters) override;

  /// By the key and modifier keys that type the character in the keymap in force. A character no
  /// key types is bound, with as many of the rest of the text's such characters as fit at once,
  /// to free keycodes of a keymap of its own (the keyboard's with those keys added), which stays
  /// in force for the next characters until end_text. Never waits.
  Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) override;
  /// Puts the keyboard's own keymap back if one of typing's is in force; never waits.
  Result<std::chrono::milliseconds> end_text(bool now) override;
  /// Waits, at most a second, for the compositor to apply everything sent.
  void settle() override;

 private:
  /// The key code a usage presses in the key mode.
  [[nodiscard]] std::optional<std::uint32_t> key_of(std::uint32_t hid_usage) const noexcept;
  /// The search over `keymap`, rebuilt when the keymap changed.
  keyboard_layout::KeymapSearch& search_for(const std::shared_ptr<const Keymap>& keymap);

  std::unique_ptr<VirtualInput> device_;
  const KeyMode mode_;
  const KeymapOwner owner_;
  // With the compositor's keymap in the default mode: the key each pressed usage went down on,
  // so that its release goes there even if the keymap changed in between.
  std::unordered_map<std::uint32_t, std::uint32_t> pressed_codes_;
  // The keymap that was in force before typing put one of its own in; null while none is.
  std::shared_ptr<const Keymap> own_;
  // The search over the keymap last typed in.
  std::shared_ptr<const Keymap> searched_;
  std::optional<keyboard_layout::KeymapSearch> search_;
};
