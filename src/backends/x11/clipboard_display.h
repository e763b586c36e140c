#pragma once
// The clipboard's view of the display: a connection with a hidden window of its own, and the atoms
// the selection protocols name.

#include <xcb/xcb.h>

#include <array>
#include <cstddef>

#include "backends/x11/xcb_handles.h"
#include "support/error.h"

namespace x11_selection {

enum AtomId : std::size_t {
  kClipboard,
  kTargets,
  kTimestamp,
  kMultiple,
  kAtomPair,
  kIncr,
  kUtf8String,
  kTextPlainUtf8Lower,
  kTextPlainUtf8Upper,
  kText,
  kTextPlain,
  kCompoundText,
  kClipboardManager,
  kSaveTargets,
  kTimeProbe,  // our own property: appending nothing to it yields a server timestamp
  kTransfer,   // our own property: where other owners put what we asked for
  kHandOver,   // our own property: the targets we ask the clipboard manager to save
  kWake,       // a message to our own window that wakes the serving thread to stop
  kAtomCount,
};
using Atoms = std::array<xcb_atom_t, kAtomCount>;

/// A connection with a hidden window of its own that hears property changes on itself.
struct ClipboardDisplay {
  XcbConnection conn;
  xcb_window_t window = XCB_WINDOW_NONE;
  Atoms atoms{};
};

/// Connects to the display named by DISPLAY, interns every atom and creates the window.
Result<ClipboardDisplay> open_clipboard_display();

/// The connection's error as a value, for a call that failed on it.
Error connection_error(xcb_connection_t* connection);

}  // namespace x11_selection
