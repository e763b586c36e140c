#pragma once
// Real input on KDE Plasma (KWin) through its fake-input protocol, with the same semantics as the
// other backends. KWin reads keys in its own keymap, which fake input cannot change: the default
// key mode finds the key that types each usage's US character there, and text is typed with the
// keys that layout has, a text holding a character it lacks being refused before anything is
// typed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "injector/clipboard_layer.h"
#include "injector/injector.h"
#include "injector/key_mode.h"
#include "kwin_injector/kwin_input.h"
#include "support/error.h"
#include "wayland/wayland_connection.h"

namespace targets {
inline constexpr std::string_view kwin_injector = "quorvane_rc_stub::kwin_injector";
}  // namespace targets

/// Whether `connection` offers KWin's fake input (version 4).
bool kwin_fake_input_offered(const WaylandConnection& connection);

/// Builds the KWin injector on `connection` (not yet started) for key mode `mode`, and starts
/// the connection's event thread.
Result<std::shared_ptr<Injector>> make_kwin_injector(std::shared_ptr<WaylandConnection> connection,
                                                     std::unique_ptr<ClipboardLayer> clipboard,
                                                     KeyMode mode);

namespace kwin {

/// The refusal of a text holding characters no key of the compositor's layout types, naming
/// them; nothing when every character has a key. The check the injector makes before a text's
/// first key.
Result<void> check_typeable(const Keymap& keymap, std::u32string_view characters);

/// Usages in the default key mode become the usages of the keys that type their US characters in
/// KWin's keymap, and are then pressed by position; a release goes to the key its press went to.
/// Text is checked against the keymap before it is typed. Everything else is the driver's.
class KwinInjector final : public Injector {
 public:
  /// `driver` drives `device` by key position; `device` stays owned by the driver.
  KwinInjector(std::shared_ptr<Injector> driver, const KwinInput* device, KeyMode mode);

  Result<void> mouse_move(float x, float y) override;
  Result<void> mouse_button(PointerButton button, bool down, float x, float y) override;
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override;
  Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) override;
  Result<void> type_text(std::u32string_view characters, std::stop_token stop) override;
  Result<void> clip_set_text(std::string_view text) override;
  Result<std::string> clip_get_text() override;
  Result<void> release_all() override;
  Result<void> shutdown() override;
  [[nodiscard]] KeyMode key_mode() const noexcept override { return mode_; }
  std::optional<Result<void>> try_mouse_move(float x, float y) override;
  std::optional<Result<void>> try_mouse_button(PointerButton button, bool down, float x,
                                               float y) override;
  std::optional<Result<void>> try_mouse_wheel(float dx, float dy, float x, float y) override;

 private:
  /// The usage whose key position the driver presses for `hid_usage`.
  [[nodiscard]] std::uint32_t position_usage(std::uint32_t hid_usage) const;

  std::shared_ptr<Injector> driver_;
  const KwinInput* device_;
  const KeyMode mode_;
  // Held around the driver's key calls and releases, so that a press and its record are one.
  std::mutex pressed_mutex_;
  std::unordered_map<std::uint32_t, std::uint32_t> pressed_;  // page usage -> usage sent
};

}  // namespace kwin
