#pragma once
// One table of pointer and key calls for every device under the held-input core, with what each
// scripted device is sent for them. The rows run in order on one injector: a row may release what
// an earlier one left held (the flags' keys go up with the next key that carries none).

#include <functional>
#include <string>
#include <vector>

#include "injector/injector.h"

namespace device_call_cases {

struct Case {
  const char* name;
  std::function<Result<void>(Injector&)> call;
  /// The X11 layer over a 1920x1080 display: pixels, buttons 1 to 3, wheel clicks 4 to 7 (up,
  /// down, left, right), left-hand modifier keysyms, a usage's US keysym.
  std::vector<std::string> x11;
  /// The wlroots device over a 2000x1000 layout box: Linux button codes, one notch per event on
  /// its axis, left-hand modifier keys, a usage's key code.
  std::vector<std::string> wlroots;
};

inline constexpr KeyMods kEveryModifier{true, true, true, true};

inline const std::vector<Case>& cases() {
  static const std::vector<Case> rows = {
      {"left down at the origin",
       [](Injector& i) { return i.mouse_button(PointerButton::Left, true, 0, 0); },
       {"size", "move 0 0", "button 1 down"},
       {"box", "move 0 0", "button 272 down"}},
      {"middle down at the origin",
       [](Injector& i) { return i.mouse_button(PointerButton::Middle, true, 0, 0); },
       {"size", "move 0 0", "button 2 down"},
       {"box", "move 0 0", "button 274 down"}},
      {"right up at the far corner",
       [](Injector& i) { return i.mouse_button(PointerButton::Right, false, 1, 1); },
       {"size", "move 1920 1080", "button 3 up"},
       {"box", "move 2000 1000", "button 273 up"}},
      {"right down at the far corner",
       [](Injector& i) { return i.mouse_button(PointerButton::Right, true, 1, 1); },
       {"size", "move 1920 1080", "button 3 down"},
       {"box", "move 2000 1000", "button 273 down"}},
      {"middle up at the origin",
       [](Injector& i) { return i.mouse_button(PointerButton::Middle, false, 0, 0); },
       {"size", "move 0 0", "button 2 up"},
       {"box", "move 0 0", "button 274 up"}},
      {"left up at the origin",
       [](Injector& i) { return i.mouse_button(PointerButton::Left, false, 0, 0); },
       {"size", "move 0 0", "button 1 up"},
       {"box", "move 0 0", "button 272 up"}},
      {"left down inside",
       [](Injector& i) { return i.mouse_button(PointerButton::Left, true, 0.5f, 0.25f); },
       {"size", "move 960 270", "button 1 down"},
       {"box", "move 1000 250", "button 272 down"}},
      {"wheel",
       [](Injector& i) { return i.mouse_wheel(1, -1, 0, 0); },
       {"click 4", "click 7"},
       {"notch v -", "notch h +"}},
      {"wheel back",
       [](Injector& i) { return i.mouse_wheel(-1, 1, 0, 0); },
       {"click 5", "click 6"},
       {"notch v +", "notch h -"}},
      {"wheel by two",
       [](Injector& i) { return i.mouse_wheel(-1, 2, 0, 0); },
       {"click 5", "click 5", "click 6"},
       {"notch v +", "notch v +", "notch h -"}},
      {"modifiers",
       [](Injector& i) { return i.key(0x2C, true, kEveryModifier); },
       {"key Shift_L down", "key Control_L down", "key Alt_L down", "key Super_L down",
        "key 0x20 down"},
       {"key Shift down", "key Ctrl down", "key Alt down", "key Meta down", "key 57 down"}},
      {"right-hand modifier",
       [](Injector& i) { return i.key(0xE6, false, KeyMods{}); },
       {"key Shift_L up", "key Control_L up", "key Alt_L up", "key Super_L up", "key Alt_L up"},
       {"key Shift up", "key Ctrl up", "key Alt up", "key Meta up", "key Alt up"}},
      {"modifiers again",
       [](Injector& i) { return i.key(0x04, true, kEveryModifier); },
       {"key Shift_L down", "key Control_L down", "key Alt_L down", "key Super_L down",
        "key a down"},
       {"key Shift down", "key Ctrl down", "key Alt down", "key Meta down", "key a down"}},
  };
  return rows;
}

}  // namespace device_call_cases
