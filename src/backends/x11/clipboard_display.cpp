#include "backends/x11/clipboard_display.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <mutex>

#include "backends/x11/x_connect_lock.h"

namespace x11_selection {
namespace {

constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "CLIPBOARD",
    "TARGETS",
    "TIMESTAMP",
    "MULTIPLE",
    "ATOM_PAIR",
    "INCR",
    "UTF8_STRING",
    "text/plain;charset=utf-8",
    "text/plain;charset=UTF-8",
    "TEXT",
    "text/plain",
    "COMPOUND_TEXT",
    "CLIPBOARD_MANAGER",
    "SAVE_TARGETS",
    "_QRS_CLIPBOARD_TIME",
    "_QRS_CLIPBOARD_DATA",
    "_QRS_CLIPBOARD_SAVE",
    "_QRS_CLIPBOARD_WAKE",
};

const char* describe_connection_error(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the connection to the X server failed or was closed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an X extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request exceeded the X server's maximum request length";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be parsed (is DISPLAY set?)";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return "unknown connection error";
  }
}

}  // namespace

Error connection_error(xcb_connection_t* connection) {
  const int code = xcb_connection_has_error(connection);
  return Error{fmt::format("X connection error {}: {}", code, describe_connection_error(code))};
}

Result<ClipboardDisplay> open_clipboard_display() {
  int screen_number = 0;
  ClipboardDisplay d;
  {
    std::lock_guard set_up(x_connect::lock());
    d.conn.reset(xcb_connect(nullptr, &screen_number));  // never null
  }
  if (xcb_connection_has_error(d.conn.get()) != 0) {
    return fail(connection_error(d.conn.get()).context("cannot open the X display"));
  }
  xcb_connection_t* c = d.conn.get();

  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])),
                                 kAtomNames[i]);
  }
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    XcbReply<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(c, cookies[i], nullptr)};
    if (!reply) return fail(connection_error(c).context("xcb_intern_atom failed"));
    d.atoms[i] = reply->atom;
  }

  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return fail("the X display has no screen");
  const xcb_screen_t* screen = it.data;

  d.window = xcb_generate_id(c);
  const std::uint32_t values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};  // override-redirect, events
  const xcb_void_cookie_t created =
      xcb_create_window_checked(c, XCB_COPY_FROM_PARENT, d.window, screen->root, -10, -10, 1, 1, 0,
                                XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                                XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  if (XcbError error{xcb_request_check(c, created)}) {
    return fail(fmt::format("xcb_create_window failed (X error {})", error->error_code));
  }
  if (xcb_connection_has_error(c))
    return fail(connection_error(c).context("xcb_create_window failed"));
  return d;
}

}  // namespace x11_selection
