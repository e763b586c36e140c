#include "kwin_injector/kwin_injector.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "injector/hid_to_evdev.h"
#include "support/logging.h"
#include "wlroots_injector/wlroots_injector.h"

namespace {

// How many missing characters a refusal names before it says how many more there are.
constexpr std::size_t kNamedMissing = 8;

// The usage of each key position, the first one a position has: the way back from a key code.
const std::array<std::uint32_t, 256>& usage_of_position() {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> usages{};
    for (std::uint32_t usage = 0xFF; usage > 0; --usage) {
      if (is_keypad_usage(usage)) continue;
      const auto position = hid_usage_to_key_position(usage);
      if (position && *position < usages.size()) usages[*position] = usage;
    }
    return usages;
  }();
  return table;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

}  // namespace

bool kwin_fake_input_offered(const WaylandConnection& connection) {
  return kwin::KwinInput::offered_by(connection);
}

Result<std::shared_ptr<Injector>> make_kwin_injector(std::shared_ptr<WaylandConnection> connection,
                                                     std::unique_ptr<ClipboardLayer> clipboard,
                                                     KeyMode mode) {
  auto input = kwin::KwinInput::open(connection);
  if (!input) return fail(std::move(input).error().context("failed to initialise kwin_input"));
  const kwin::KwinInput* device = input->get();
  // The driver presses key positions: KWin reads them in its own keymap, the physical meaning.
  auto driver = std::make_shared<WlrootsInjector>(std::move(*input), std::move(clipboard),
                                                  connection, KeyMode::Physical);
  auto injector = std::make_shared<kwin::KwinInjector>(std::move(driver), device, mode);
  connection->start();
  return std::shared_ptr<Injector>(std::move(injector));
}

namespace kwin {

Result<void> check_typeable(const Keymap& keymap, std::u32string_view characters) {
  const std::u32string missing = characters_missing(keymap, characters);
  if (missing.empty()) return {};
  std::string named;
  for (std::size_t i = 0; i < missing.size() && i < kNamedMissing; ++i) {
    if (!named.empty()) named += ", ";
    named += fmt::format("\"{}\" (U+{:04X})", utf8(missing[i]), std::uint32_t{missing[i]});
  }
  if (missing.size() > kNamedMissing) {
    named += fmt::format(" and {} more", missing.size() - kNamedMissing);
  }
  return fail(fmt::format(
      "type_text() refused the text: the compositor's keyboard layout has no key for {} "
      "(KWin's fake input types only the characters of its own layout)",
      named));
}

KwinInjector::KwinInjector(std::shared_ptr<Injector> driver, const KwinInput* device, KeyMode mode)
    : driver_(std::move(driver)), device_(device), mode_(mode) {
  logging::emit(
      logging::Level::Info, targets::kwin_injector,
      "KwinInjector ready \u2014 real OS input injection active (Wayland, KDE fake input)");
}

std::uint32_t KwinInjector::position_usage(std::uint32_t hid_usage) const {
  if (mode_ == KeyMode::Physical || is_keypad_usage(hid_usage)) return hid_usage;
  // Right-hand modifiers are the left-hand keys in this mode.
  const auto evdev_key = hid_usage_to_evdev(hid_usage);
  if (!evdev_key) return hid_usage;  // the driver refuses it
  const auto keymap = device_->seat_keymap();
  const std::uint32_t target = keymap ? key_with_us_meaning(*keymap, *evdev_key) : *evdev_key;
  const auto& usages = usage_of_position();
  if (target < usages.size() && usages[target] != 0) return usages[target];
  return hid_usage;
}

Result<void> KwinInjector::mouse_move(float x, float y) { return driver_->mouse_move(x, y); }

Result<void> KwinInjector::mouse_button(PointerButton button, bool down, float x, float y) {
  return driver_->mouse_button(button, down, x, y);
}

Result<void> KwinInjector::mouse_wheel(float dx, float dy, float x, float y) {
  return driver_->mouse_wheel(dx, dy, x, y);
}

std::optional<Result<void>> KwinInjector::try_mouse_move(float x, float y) {
  return driver_->try_mouse_move(x, y);
}

std::optional<Result<void>> KwinInjector::try_mouse_button(PointerButton button, bool down, float x,
                                                           float y) {
  return driver_->try_mouse_button(button, down, x, y);
}

std::optional<Result<void>> KwinInjector::try_mouse_wheel(float dx, float dy, float x, float y) {
  return driver_->try_mouse_wheel(dx, dy, x, y);
}

Result<void> KwinInjector::key(std::uint32_t hid_usage, bool down, KeyMods mods) {
  std::lock_guard lock(pressed_mutex_);
  std::uint32_t sent = 0;
  if (const auto found = pressed_.find(hid_usage); !down && found != pressed_.end()) {
    sent = found->second;
  } else {
    sent = position_usage(hid_usage);
  }
  auto result = driver_->key(sent, down, mods);
  // Two page usages may share a key; its record goes with the usage that pressed it.
  if (down && result) {
    pressed_[hid_usage] = sent;
  } else if (!down) {
    pressed_.erase(hid_usage);
  }
  return result;
}

Result<void> KwinInjector::type_text(std::u32string_view characters, std::stop_token stop) {
  if (const auto keymap = device_->seat_keymap()) {
    if (auto typeable = check_typeable(*keymap, characters); !typeable) return typeable;
  }
  return driver_->type_text(characters, std::move(stop));
}

Result<void> KwinInjector::clip_set_text(std::string_view text) {
  return driver_->clip_set_text(text);
}

Result<std::string> KwinInjector::clip_get_text() { return driver_->clip_get_text(); }

Result<void> KwinInjector::release_all() {
  std::lock_guard lock(pressed_mutex_);
  pressed_.clear();
  return driver_->release_all();
}

Result<void> KwinInjector::shutdown() { return driver_->shutdown(); }

}  // namespace kwin
