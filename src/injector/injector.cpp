#include "injector/injector.h"

#include <fmt/format.h>

#include "injector/held_input.h"

std::string_view to_string(PointerButton button) noexcept {
  switch (button) {
    case PointerButton::Left:
      return "Left";
    case PointerButton::Right:
      return "Right";
    case PointerButton::Middle:
      return "Middle";
  }
  return "Left";
}

std::string debug_string(const KeyMods& mods) {
  return fmt::format("KeyMods {{ shift: {}, ctrl: {}, alt: {}, meta: {} }}", mods.shift, mods.ctrl,
                     mods.alt, mods.meta);
}

Error no_key_error(std::uint32_t hid_usage) {
  return Error{"you tried to simulate invalid input: (the HID usage has no key)"}.context(
      held_input::key_failed_message(hid_usage));
}

std::string Injector::text_failure(std::size_t index, std::size_t count) const {
  return fmt::format("type_text failed at character {} of {}", index + 1, count);
}
