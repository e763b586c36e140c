#pragma once
// The X11 CLIPBOARD selection as UTF-8 text, over xcb. Plain text only; PRIMARY is never touched.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "injector/clipboard_layer.h"
#include "support/error.h"

class X11Clipboard final : public ClipboardLayer {
 public:
  /// Opens a handle on the display named by DISPLAY. All handles of a process share one context:
  /// one connection, one window and one thread that answers other clients while we own the
  /// selection. `per_target_timeout` bounds each wait of get_text for another owner's answer, and
  /// six of them the whole read.
  static Result<X11Clipboard> open(
      std::chrono::milliseconds per_target_timeout = std::chrono::seconds(4));

  X11Clipboard(X11Clipboard&&) noexcept;
  X11Clipboard& operator=(X11Clipboard&&) noexcept;
  /// Releasing the last handle while we own CLIPBOARD offers the text to the clipboard manager
  /// (waiting at most 100 ms), then stops the thread and closes the connection.
  ~X11Clipboard() override;

  /// Takes ownership of CLIPBOARD with a copy of `utf8`. Returns once the X server has made us the
  /// owner, without waiting for anyone to fetch the text. Thread-safe.
  Result<void> set_text(std::string_view utf8) override;

  /// The CLIPBOARD text as UTF-8. Our own text comes from memory; another owner is asked on a
  /// connection of the call's own, target by target, each wait bounded by the per-target timeout.
  /// The error says why there is no text (nobody owns it, no text form, no answer, an answer that
  /// did not finish in time or is above 64 MiB, bad bytes, broken connection). Thread-safe.
  Result<std::string> get_text() override;

  struct Context;  // defined in the .cpp; public only so the .cpp's free functions can name it

 private:
  X11Clipboard(std::shared_ptr<Context> context, std::chrono::milliseconds per_target_timeout);

  std::shared_ptr<Context> context_;
  std::chrono::milliseconds per_target_timeout_;
};
