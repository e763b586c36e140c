#pragma once
// The clipboard a Wayland input backend serves pages with, chosen the same way for every one.

#include <functional>
#include <memory>

#include "injector/clipboard_layer.h"
#include "support/error.h"
#include "wayland/wayland_connection.h"

/// data-control on `connection` (not yet started) when offered: it needs no focus and reaches
/// Wayland and X11 windows alike. Else `fallback` when given (X11's CLIPBOARD through Xwayland,
/// which the compositor bridges to the Wayland selection), else none. Logs the choice.
std::unique_ptr<ClipboardLayer> choose_session_clipboard(
    const std::shared_ptr<WaylandConnection>& connection,
    const std::function<Result<std::unique_ptr<ClipboardLayer>>()>& fallback);
