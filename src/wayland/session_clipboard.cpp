#include "wayland/session_clipboard.h"

#include "support/logging.h"
#include "wayland/data_control_clipboard.h"

using logging::Level;

std::unique_ptr<ClipboardLayer> choose_session_clipboard(
    const std::shared_ptr<WaylandConnection>& connection,
    const std::function<Result<std::unique_ptr<ClipboardLayer>>()>& fallback) {
  if (DataControlClipboard::offered_by(*connection)) {
    auto clipboard = DataControlClipboard::open(connection);
    if (clipboard) {
      logging::emit(Level::Info, targets::stub, "clipboard backend chosen",
                    {{"backend", logging::Quoted{"wayland data-control"}}});
      return std::move(*clipboard);
    }
    logging::emit(Level::Warn, targets::stub, "Wayland clipboard init failed",
                  {{"error", logging::Display{clipboard.error().message}}});
  }
  if (fallback) {
    auto clipboard = fallback();
    if (clipboard) {
      logging::emit(Level::Info, targets::stub, "clipboard backend chosen",
                    {{"backend", logging::Quoted{"x11 (Xwayland)"}}});
      return std::move(*clipboard);
    }
    logging::emit(Level::Warn, targets::stub, "X11 clipboard init failed",
                  {{"error", logging::Display{clipboard.error().message}}});
  }
  logging::emit(Level::Warn, targets::stub, "no clipboard backend on this Wayland session");
  return nullptr;
}
