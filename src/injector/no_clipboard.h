#pragma once
// The clipboard of a session that offers none: the injector still answers clipboard calls, each
// with an error that says why.

#include <string>
#include <string_view>
#include <utility>

#include "injector/clipboard_layer.h"

class NoClipboard final : public ClipboardLayer {
 public:
  /// `why` is the error every call returns ("no clipboard on this Wayland session").
  explicit NoClipboard(std::string why) : why_(std::move(why)) {}
  Result<void> set_text(std::string_view /*utf8*/) override { return fail(why_); }
  Result<std::string> get_text() override { return fail(why_); }

 private:
  std::string why_;
};
