#include "backends/x11/x11_clipboard.h"

#include <mutex>
#include <utility>

#include "backends/x11/clipboard_display.h"
#include "backends/x11/selection_owner.h"
#include "backends/x11/selection_reader.h"

// Every handle of the process shares one owner: one connection, one window, one serving thread.
struct X11Clipboard::Context final : x11_selection::SelectionOwner {
  using SelectionOwner::SelectionOwner;
};

namespace {
std::mutex g_context_mutex;
std::weak_ptr<X11Clipboard::Context> g_context;
}  // namespace

Result<X11Clipboard> X11Clipboard::open(std::chrono::milliseconds per_target_timeout) {
  std::lock_guard lock(g_context_mutex);
  auto context = g_context.lock();
  // A context whose server went away stays useless; a new handle gets a fresh connection.
  if (!context || context->broken()) {
    auto display = x11_selection::open_clipboard_display();
    if (!display) return fail(std::move(display).error());
    context = std::make_shared<Context>(std::move(*display));
    g_context = context;
  }
  return X11Clipboard(std::move(context), per_target_timeout);
}

X11Clipboard::X11Clipboard(std::shared_ptr<Context> context,
                           std::chrono::milliseconds per_target_timeout)
    : context_(std::move(context)), per_target_timeout_(per_target_timeout) {}
X11Clipboard::X11Clipboard(X11Clipboard&&) noexcept = default;
X11Clipboard& X11Clipboard::operator=(X11Clipboard&&) noexcept = default;
X11Clipboard::~X11Clipboard() = default;

Result<void> X11Clipboard::set_text(std::string_view utf8) {
  if (!context_) return fail("the clipboard handle is closed");
  return context_->set_text(utf8, per_target_timeout_);
}

Result<std::string> X11Clipboard::get_text() {
  if (!context_) return fail("the clipboard handle is closed");
  if (auto own = context_->owned_text()) return std::move(*own);
  if (context_->broken()) return fail("the X connection of the clipboard is broken");
  return x11_selection::read_clipboard(per_target_timeout_);
}
