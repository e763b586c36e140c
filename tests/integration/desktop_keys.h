#pragma once
// What the desktop keyboard tests share: the modifier flags a page sends, and the server's keymap
// as xkbcomp prints it, to check that a layout set with setxkbmap took.

#include <cstdio>
#include <string>

#include "injector/injector.h"

namespace desktop_keys {

inline constexpr KeyMods kNone{};
inline constexpr KeyMods kShift{.shift = true};
inline constexpr KeyMods kCtrl{.ctrl = true};

/// The keymap of the server at `display` in xkbcomp's text form; empty when it cannot be read.
inline std::string server_keymap(const std::string& display) {
  std::string keymap;
  if (FILE* out = popen(("xkbcomp " + display + " - 2>/dev/null").c_str(), "r")) {
    char chunk[4096];
    while (const std::size_t n = fread(chunk, 1, sizeof chunk, out)) keymap.append(chunk, n);
    pclose(out);
  }
  return keymap;
}

}  // namespace desktop_keys
