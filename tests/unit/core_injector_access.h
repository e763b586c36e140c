#pragma once
// The unit tests' way into CoreInjector's locks, shared by every test of a backend built on it.

#include <stdexcept>
#include <string>

#include "injector/core_injector.h"

class CoreInjectorTestAccess {
 public:
  /// Marks a field's lock the way a holder that failed would: by throwing while holding it.
  static void poison(CoreInjector& injector, const std::string& field) {
    auto holder_fails = [](auto&) { throw std::runtime_error("holder failed"); };
    try {
      if (field == "clipboard") (void)injector.clipboard_.with(holder_fails);
      if (field == "wheel_accum") (void)injector.wheel_accum_.with(holder_fails);
      if (field == "input_layer") (void)injector.input_layer_.with(holder_fails);
      if (field == "pressed_buttons") (void)injector.pressed_buttons_.with(holder_fails);
      if (field == "pressed_keys") (void)injector.pressed_keys_.with(holder_fails);
      if (field == "pressed_mods") (void)injector.pressed_mods_.with(holder_fails);
    } catch (const std::runtime_error&) {
    }
  }

  /// How many key calls wait, holding no lock, for the key delay to end.
  static int key_waiters(CoreInjector& injector) {
    int waiters = 0;
    (void)injector.input_layer_.with([&](auto& input) { waiters = input.key_waiters; });
    return waiters;
  }

  /// How many callers are blocked on any of the injector's locks.
  static int waiting(const CoreInjector& injector) {
    return injector.clipboard_.waiting() + injector.wheel_accum_.waiting() +
           injector.input_layer_.waiting() + injector.pressed_buttons_.waiting() +
           injector.pressed_keys_.waiting() + injector.pressed_mods_.waiting();
  }
};
