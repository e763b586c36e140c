#pragma once
// Opening an X connection is not thread-safe: libXau's XauFileName, which every connection set-up
// calls when XAUTHORITY is unset, fills one static buffer (and may allocate it twice on its first
// call). Every place that opens a display holds this one process-wide lock while it does.

#include <mutex>

namespace x_connect {

/// The lock to hold around xcb_connect, XOpenDisplay and anything that calls them (xdo_new).
std::mutex& lock();

}  // namespace x_connect
