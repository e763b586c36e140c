#pragma once
// The clipboard as every backend's injector uses it, whichever way the desktop offers it.

#include <string>
#include <string_view>

#include "support/error.h"

/// One implementation per way of reaching a desktop's clipboard (the X11 CLIPBOARD selection,
/// Wayland data-control); unit tests of the injectors use an in-memory one.
class ClipboardLayer {
 public:
  virtual ~ClipboardLayer() = default;
  /// Makes `utf8` the clipboard text. Returns without waiting for anyone to fetch it.
  virtual Result<void> set_text(std::string_view utf8) = 0;
  /// The clipboard text as UTF-8, or an error that says why there is none.
  virtual Result<std::string> get_text() = 0;
};
