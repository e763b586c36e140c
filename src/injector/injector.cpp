#include "injector/injector.h"

#include <fmt/format.h>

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
