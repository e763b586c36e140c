#pragma once
// Ownership of xcb handles: a connection disconnects, a reply, event or error is freed.
// Header-only, so support itself never links xcb; every file that includes it does.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>

struct XcbDisconnect {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
/// xcb_connect never returns null: check xcb_connection_has_error, and disconnect either way.
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;

struct XcbFree {
  void operator()(void* p) const noexcept { std::free(p); }
};
/// A reply, event or error, which xcb hands over for the caller to free.
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;
using XcbEvent = XcbReply<xcb_generic_event_t>;
using XcbError = XcbReply<xcb_generic_error_t>;
