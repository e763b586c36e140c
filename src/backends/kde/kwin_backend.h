#pragma once
// The KDE Plasma backend's row: KWin's fake input for input, data-control for the clipboard.
// KWin reads keys in its own keymap, which fake input cannot change: the default key mode finds
// the key that types each usage's US character there, and a text is typed with the keys that
// layout has, one holding a character it lacks being refused before anything is typed.

#include <span>
#include <string_view>

#include "injector/backend.h"
#include "wayland/wayland_connection.h"

Backend kwin_backend();

/// The probe's decision from the globals a compositor announced; `entry_hint` is what to tell a
/// KDE session whose KWin does not offer fake input to this program (see fake_input_entry.h).
BackendProbe probe_kwin_globals(std::span<const WaylandGlobal> globals,
                                const ProbeEnvironment& environment, KeyMode asked,
                                std::string_view entry_hint);
