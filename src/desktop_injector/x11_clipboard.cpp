#include "desktop_injector/x11_clipboard.h"

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "support/logging.h"
#include "support/x_connect_lock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct XcbDisconnect {
  void operator()(xcb_connection_t* c) const noexcept { xcb_disconnect(c); }
};
using XcbConnection = std::unique_ptr<xcb_connection_t, XcbDisconnect>;
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;
using XcbEvent = XcbReply<xcb_generic_event_t>;

// A clipboard manager that has not saved the text by then is not waited for: the process is
// shutting down and a user is waiting on it.
constexpr auto kHandOverTimeout = 100ms;
// ICCCM: an owner must not hang a requestor, and a requestor must not hang on an owner. This bounds
// the X server's own answer to our zero-length append, which it sends at once.
constexpr auto kServerTimeout = 5s;
// Texts up to this size go out in one property; larger ones in INCR pieces of this size.
constexpr std::size_t kPieceSize = 256 * 1024;
// ICCCM owners give up on an INCR requestor that stops taking pieces; its text is freed then.
constexpr auto kTransferTimeout = 5s;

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
using Atoms = std::array<xcb_atom_t, kAtomCount>;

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

Error connection_error(xcb_connection_t* conn) {
  const int code = xcb_connection_has_error(conn);
  return Error{fmt::format("X connection error {}: {}", code, describe_connection_error(code))};
}

/// A connection with a hidden window of its own that hears property changes on itself.
struct Display {
  XcbConnection conn;
  xcb_window_t window = XCB_WINDOW_NONE;
  Atoms atoms{};
};

Result<Display> open_display() {
  int screen_number = 0;
  Display d;
  {
    std::lock_guard set_up(x_connect::lock());
    d.conn.reset(xcb_connect(nullptr, &screen_number));  // never null
  }
  if (const int code = xcb_connection_has_error(d.conn.get())) {
    return fail(
        Error{fmt::format("X connection error {}: {}", code, describe_connection_error(code))}
            .context("cannot open the X display"));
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
  if (XcbReply<xcb_generic_error_t> error{xcb_request_check(c, created)}) {
    return fail(fmt::format("xcb_create_window failed (X error {})", error->error_code));
  }
  if (xcb_connection_has_error(c))
    return fail(connection_error(c).context("xcb_create_window failed"));
  return d;
}

/// `a` is at or after `b` in the server's wrapping 32-bit millisecond clock.
bool not_before(xcb_timestamp_t a, xcb_timestamp_t b) {
  return static_cast<std::int32_t>(a - b) >= 0;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

/// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    int extra = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, cp = b & 0x07;
    } else {
      return false;
    }
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += extra + 1;
  }
  return true;
}

void send_selection_notify(xcb_connection_t* c, const xcb_selection_request_event_t& request,
                           xcb_atom_t property) {
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = property;
  // The event travels as the 32 bytes of a core event.
  std::array<char, 32> raw{};
  static_assert(sizeof(notify) <= raw.size());
  std::memcpy(raw.data(), &notify, sizeof(notify));
  xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, raw.data());
}

// ---- reading from another owner -----------------------------------------------------------

enum class Outcome { Delivered, Refused, TimedOut, Broken };

struct Delivery {
  Outcome outcome = Outcome::Refused;
  xcb_atom_t type = XCB_ATOM_NONE;
  std::string bytes{};
};

/// Waits for the first event that `wanted` accepts, dropping the others. Sleeps in poll(2) on the
/// connection's descriptor; events already read into xcb's queue are taken first.
template <class Pred>
std::optional<XcbEvent> wait_for_event(xcb_connection_t* c, Clock::time_point deadline,
                                       Outcome& failure, Pred wanted) {
  for (;;) {
    while (XcbEvent event{xcb_poll_for_event(c)}) {
      if (wanted(*event)) return event;
    }
    if (xcb_connection_has_error(c)) {
      failure = Outcome::Broken;
      return std::nullopt;
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      failure = Outcome::TimedOut;
      return std::nullopt;
    }
    pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    ::poll(&pfd, 1, static_cast<int>(std::min<long long>(ms, 1'000'000)));
  }
}

/// Reads and deletes our transfer property, however large. Nullopt when the connection broke.
std::optional<Delivery> take_property(const Display& d) {
  xcb_connection_t* c = d.conn.get();
  Delivery delivery{Outcome::Delivered};
  std::uint32_t offset = 0;  // in 32-bit units, as GetProperty counts
  for (;;) {
    // The value comes in pieces of at most 16 MiB so no single reply grows without bound; the
    // property is deleted with the read that returns its last byte.
    const auto cookie = xcb_get_property(c, 1, d.window, d.atoms[kTransfer],
                                         XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 22);
    XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(c, cookie, nullptr)};
    if (!reply) return std::nullopt;
    delivery.type = reply->type;
    const int length = xcb_get_property_value_length(reply.get());
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    if (reply->format != 8 && reply->type != XCB_ATOM_NONE && reply->type != d.atoms[kIncr]) {
      delivery.type = XCB_ATOM_NONE;  // not bytes: nothing a text reader can use
    }
    delivery.bytes.append(value, static_cast<std::size_t>(length));
    if (reply->bytes_after == 0) return delivery;
    offset += static_cast<std::uint32_t>(length) / 4;
  }
}

/// Asks the CLIPBOARD owner for one target and follows an INCR transfer to its end. Each wait
/// (for the answer, then for every increment) is bounded by `timeout`.
Delivery fetch_target(const Display& d, xcb_atom_t target, std::chrono::milliseconds timeout) {
  xcb_connection_t* c = d.conn.get();
  const xcb_atom_t clipboard = d.atoms[kClipboard];
  const xcb_atom_t property = d.atoms[kTransfer];
  // A late answer to a request that timed out must not read as the answer to this one.
  xcb_delete_property(c, d.window, property);
  xcb_convert_selection(c, d.window, clipboard, target, property, XCB_CURRENT_TIME);
  xcb_flush(c);

  Outcome failure = Outcome::TimedOut;
  auto answer = wait_for_event(c, Clock::now() + timeout, failure, [&](const auto& e) {
    if ((e.response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
    const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
    return n.requestor == d.window && n.selection == clipboard && n.target == target;
  });
  if (!answer) return Delivery{failure};
  if (reinterpret_cast<const xcb_selection_notify_event_t&>(**answer).property == XCB_ATOM_NONE) {
    return Delivery{Outcome::Refused};
  }
  auto first = take_property(d);
  if (!first) return Delivery{Outcome::Broken};
  if (first->type != d.atoms[kIncr]) return std::move(*first);

  // ICCCM INCR: our delete above asked for the first piece; each piece arrives as a new value of
  // the property, and an empty piece ends the transfer.
  Delivery whole{Outcome::Delivered};
  for (;;) {
    auto changed = wait_for_event(c, Clock::now() + timeout, failure, [&](const auto& e) {
      if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
      const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(e);
      return n.window == d.window && n.atom == property && n.state == XCB_PROPERTY_NEW_VALUE;
    });
    if (!changed) return Delivery{failure};
    auto piece = take_property(d);
    if (!piece) return Delivery{Outcome::Broken};
    if (piece->bytes.empty()) return whole;
    whole.type = piece->type;
    whole.bytes += piece->bytes;
  }
}

}  // namespace

// ---- the shared context: one connection, one window, one serving thread ----------------------

struct X11Clipboard::Context {
  explicit Context(Display display);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool broken() {
    std::lock_guard lock(mutex_);
    return broken_;
  }
  Result<void> set_text(std::string_view utf8, std::chrono::milliseconds timeout);
  /// Our own text while we own CLIPBOARD, else nullopt.
  std::optional<std::string> owned_text();

 private:
  struct Transfer {
    std::shared_ptr<const std::string> text;
    std::size_t offset = 0;
    Clock::time_point deadline;  // for the requestor to take the piece written last
  };

  void serve();
  xcb_generic_event_t* next_event();
  void expire_transfers(Clock::time_point now);
  void on_request(const xcb_selection_request_event_t& request);
  bool write_target(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property,
                    const std::shared_ptr<const std::string>& text, xcb_timestamp_t since);
  bool write_multiple(xcb_window_t requestor, xcb_atom_t property,
                      const std::shared_ptr<const std::string>& text, xcb_timestamp_t since);
  void continue_transfer(xcb_window_t window, xcb_atom_t property);
  void drop_transfers(xcb_window_t window);
  void hand_over();

  Display display_;
  xcb_connection_t* c_;  // display_.conn, for brevity
  const Atoms& atoms_;
  std::size_t chunk_;  // the largest piece one ChangeProperty request may carry

  std::mutex set_mutex_;  // one ownership change at a time
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by `mutex`:
  std::shared_ptr<const std::string> text_;  // set while we own CLIPBOARD
  xcb_timestamp_t owned_since_ = 0;
  bool broken_ = false;
  std::uint64_t time_probes_ = 0;
  xcb_timestamp_t probe_time_ = 0;
  bool handover_answered_ = false;

  // Only the serving thread touches these.
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers_;

  std::thread thread_;  // last: starts once everything above is ready
};

X11Clipboard::Context::Context(Display display)
    : display_(std::move(display)), c_(display_.conn.get()), atoms_(display_.atoms) {
  // A piece must stay below the server's maximum request length (in 4-byte units; about 16 MiB
  // with BIG-REQUESTS): one ChangeProperty above it closes our connection. Below that, 256 KiB
  // pieces measured fastest here: xclip pasted 10 MiB three to five times slower as one property.
  const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(c_)} * 4;
  chunk_ = std::min<std::size_t>(kPieceSize, max_bytes - 1024);
  thread_ = std::thread([this] { serve(); });
}

X11Clipboard::Context::~Context() {
  bool owning = false;
  {
    std::lock_guard lock(mutex_);
    owning = text_ != nullptr && !broken_;
  }
  if (owning) hand_over();
  // The thread sleeps in xcb_wait_for_event; a message to our own window (an empty event mask
  // sends it to the window's creator, us) wakes it. A dead connection wakes it with NULL.
  xcb_client_message_event_t wake{};
  wake.response_type = XCB_CLIENT_MESSAGE;
  wake.format = 32;
  wake.window = display_.window;
  wake.type = atoms_[kWake];
  std::array<char, 32> raw{};
  std::memcpy(raw.data(), &wake, sizeof(wake));
  xcb_send_event(c_, 0, display_.window, XCB_EVENT_MASK_NO_EVENT, raw.data());
  xcb_flush(c_);
  thread_.join();
}

std::optional<std::string> X11Clipboard::Context::owned_text() {
  std::lock_guard lock(mutex_);
  if (text_) return *text_;
  return std::nullopt;
}

Result<void> X11Clipboard::Context::set_text(std::string_view utf8,
                                             std::chrono::milliseconds timeout) {
  std::lock_guard serial(set_mutex_);
  auto text = std::make_shared<const std::string>(utf8);
  std::unique_lock lock(mutex_);
  if (broken_) return fail("the X connection of the clipboard is broken");
  const std::uint64_t probes_before = time_probes_;
  lock.unlock();

  // ICCCM: own a selection at a real server time, never CurrentTime. Appending nothing to a
  // property of our own window makes the server tell us its time in the PropertyNotify.
  xcb_change_property(c_, XCB_PROP_MODE_APPEND, display_.window, atoms_[kTimeProbe],
                      XCB_ATOM_INTEGER, 32, 0, nullptr);
  xcb_flush(c_);
  lock.lock();
  const bool answered =
      changed_.wait_for(lock, std::max<std::chrono::milliseconds>(timeout, kServerTimeout),
                        [&] { return broken_ || time_probes_ > probes_before; });
  if (broken_) return fail("the X connection of the clipboard is broken");
  if (!answered) return fail("the X server did not report its time");
  const xcb_timestamp_t now = probe_time_;
  // Stored before the ownership request so the first SelectionRequest already finds it.
  auto previous = std::exchange(text_, text);
  const xcb_timestamp_t previous_since = std::exchange(owned_since_, now);
  lock.unlock();

  xcb_set_selection_owner(c_, display_.window, atoms_[kClipboard], now);
  // ICCCM: SetSelectionOwner can silently fail; ask who owns the selection now.
  const auto cookie = xcb_get_selection_owner(c_, atoms_[kClipboard]);
  XcbReply<xcb_get_selection_owner_reply_t> owner{
      xcb_get_selection_owner_reply(c_, cookie, nullptr)};
  if (owner && owner->owner == display_.window) return {};

  lock.lock();
  if (text_ == text) {
    // Still ours to undo: a SelectionClear for the new owner may have dropped it already.
    text_ = owner ? nullptr : std::move(previous);
    owned_since_ = previous_since;
  }
  if (!owner) return fail(connection_error(c_).context("xcb_get_selection_owner failed"));
  return fail("the X server did not make us the owner of CLIPBOARD");
}

void X11Clipboard::Context::serve() {
  for (;;) {
    XcbEvent event{next_event()};
    if (!event) {
      logging::emit(logging::Level::Debug, targets::x11_clipboard,
                    "X connection lost; the clipboard stops serving");
      std::lock_guard lock(mutex_);
      broken_ = true;
      text_ = nullptr;
      changed_.notify_all();
      return;
    }
    switch (event->response_type & 0x7F) {
      case 0: {
        const auto& error = reinterpret_cast<const xcb_generic_error_t&>(*event);
        // A requestor that went away mid-transfer: its window is the bad resource.
        drop_transfers(error.resource_id);
        logging::emit(logging::Level::Debug, targets::x11_clipboard, "X error while serving",
                      {{"code", std::int64_t{error.error_code}},
                       {"request", std::int64_t{error.major_code}}});
        break;
      }
      case XCB_SELECTION_REQUEST:
        on_request(reinterpret_cast<const xcb_selection_request_event_t&>(*event));
        xcb_flush(c_);
        break;
      case XCB_SELECTION_CLEAR: {
        const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(*event);
        std::lock_guard lock(mutex_);
        // A clear older than our latest ownership belongs to an ownership we already replaced.
        if (clear.selection == atoms_[kClipboard] && not_before(clear.time, owned_since_)) {
          text_ = nullptr;
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY: {
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(*event);
        if (notify.window == display_.window && notify.atom == atoms_[kTimeProbe]) {
          std::lock_guard lock(mutex_);
          probe_time_ = notify.time;
          ++time_probes_;
          changed_.notify_all();
        } else if (notify.state == XCB_PROPERTY_DELETE) {
          continue_transfer(notify.window, notify.atom);
          xcb_flush(c_);
        }
        break;
      }
      case XCB_SELECTION_NOTIFY: {
        const auto& notify = reinterpret_cast<const xcb_selection_notify_event_t&>(*event);
        if (notify.requestor == display_.window && notify.selection == atoms_[kClipboardManager]) {
          std::lock_guard lock(mutex_);
          handover_answered_ = true;
          changed_.notify_all();
        }
        break;
      }
      case XCB_DESTROY_NOTIFY:
        drop_transfers(reinterpret_cast<const xcb_destroy_notify_event_t&>(*event).window);
        break;
      case XCB_CLIENT_MESSAGE: {
        const auto& message = reinterpret_cast<const xcb_client_message_event_t&>(*event);
        if (message.window == display_.window && message.type == atoms_[kWake]) return;
        break;
      }
      default:
        break;
    }
  }
}

void X11Clipboard::Context::on_request(const xcb_selection_request_event_t& request) {
  std::shared_ptr<const std::string> text;
  xcb_timestamp_t since = 0;
  {
    std::lock_guard lock(mutex_);
    if (request.selection == atoms_[kClipboard]) text = text_;
    since = owned_since_;
  }
  // ICCCM 2.2: a property of None comes from an obsolete client and means "use the target".
  const xcb_atom_t property = request.property == XCB_ATOM_NONE ? request.target : request.property;
  bool served = false;
  // ICCCM 2.2: refuse a request made for a time before we became the owner.
  if (text && (request.time == XCB_CURRENT_TIME || not_before(request.time, since))) {
    if (request.target == atoms_[kMultiple]) {
      served = request.property != XCB_ATOM_NONE &&
               write_multiple(request.requestor, property, text, since);
    } else {
      served = write_target(request.requestor, request.target, property, text, since);
    }
  }
  send_selection_notify(c_, request, served ? property : xcb_atom_t{XCB_ATOM_NONE});
}

bool X11Clipboard::Context::write_target(xcb_window_t requestor, xcb_atom_t target,
                                         xcb_atom_t property,
                                         const std::shared_ptr<const std::string>& text,
                                         xcb_timestamp_t since) {
  if (target == atoms_[kTargets]) {
    const std::array<xcb_atom_t, 4> offered = {atoms_[kTargets], atoms_[kTimestamp],
                                               atoms_[kMultiple], atoms_[kUtf8String]};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                        offered.size(), offered.data());
    return true;
  }
  if (target == atoms_[kTimestamp]) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1,
                        &since);
    return true;
  }
  if (target != atoms_[kUtf8String]) return false;
  if (text->size() <= chunk_) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kUtf8String], 8,
                        static_cast<std::uint32_t>(text->size()), text->data());
    return true;
  }
  // ICCCM 2.7.2 INCR: announce a lower bound of the size, then write one piece each time the
  // requestor deletes the property, ending with an empty piece. Structure events tell us when the
  // requestor's window goes away mid-transfer.
  const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
  xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, mask);
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(text->size(), UINT32_MAX));
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_[kIncr], 32, 1, &size);
  transfers_[{requestor, property}] = Transfer{text, 0, Clock::now() + kTransferTimeout};
  return true;
}

bool X11Clipboard::Context::write_multiple(xcb_window_t requestor, xcb_atom_t property,
                                           const std::shared_ptr<const std::string>& text,
                                           xcb_timestamp_t since) {
  // ICCCM 2.6.2: the property holds (target, property) pairs; each pair we cannot serve has its
  // property replaced by None, and the list is written back.
  const auto cookie =
      xcb_get_property(c_, 0, requestor, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 16);
  XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(c_, cookie, nullptr)};
  if (!reply || reply->format != 32) return false;
  const auto* begin = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
  std::vector<xcb_atom_t> pairs(begin, begin + xcb_get_property_value_length(reply.get()) / 4);
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const bool nested_multiple = pairs[i] == atoms_[kMultiple];
    if (nested_multiple || pairs[i + 1] == XCB_ATOM_NONE ||
        !write_target(requestor, pairs[i], pairs[i + 1], text, since)) {
      pairs[i + 1] = XCB_ATOM_NONE;
    }
  }
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, reply->type, 32,
                      static_cast<std::uint32_t>(pairs.size()), pairs.data());
  return true;
}

void X11Clipboard::Context::continue_transfer(xcb_window_t window, xcb_atom_t property) {
  const auto it = transfers_.find({window, property});
  if (it == transfers_.end()) return;
  Transfer& transfer = it->second;
  const std::size_t n = std::min(chunk_, transfer.text->size() - transfer.offset);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, atoms_[kUtf8String], 8,
                      static_cast<std::uint32_t>(n), transfer.text->data() + transfer.offset);
  transfer.offset += n;
  transfer.deadline = Clock::now() + kTransferTimeout;
  if (n > 0) return;
  transfers_.erase(it);  // the empty piece is written: done
  const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                [&](const auto& t) { return t.first.first == window; });
  if (!more) {
    const std::uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, none);
  }
}

// Sleeps in xcb while no transfer is under way; otherwise in poll(2), waking for the earliest
// transfer deadline.
xcb_generic_event_t* X11Clipboard::Context::next_event() {
  for (;;) {
    if (transfers_.empty()) return xcb_wait_for_event(c_);
    if (auto* event = xcb_poll_for_event(c_)) return event;
    if (xcb_connection_has_error(c_)) return nullptr;
    const auto now = Clock::now();
    expire_transfers(now);
    if (transfers_.empty()) continue;
    const auto earliest = std::min_element(transfers_.begin(), transfers_.end(), [](const auto& a, const auto& b) {
                            return a.second.deadline < b.second.deadline;
                          })->second.deadline;
    pollfd pfd{xcb_get_file_descriptor(c_), POLLIN, 0};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
    ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000)));
  }
}

void X11Clipboard::Context::expire_transfers(Clock::time_point now) {
  std::vector<xcb_window_t> windows;
  for (auto it = transfers_.begin(); it != transfers_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    logging::emit(logging::Level::Info, targets::x11_clipboard,
                  "INCR transfer dropped: the requestor stopped taking pieces",
                  {{"sent", std::uint64_t{it->second.offset}},
                   {"len", std::uint64_t{it->second.text->size()}}});
    windows.push_back(it->first.first);
    it = transfers_.erase(it);
  }
  for (const xcb_window_t window : windows) {
    const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const auto& t) { return t.first.first == window; });
    if (more) continue;
    const std::uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, none);
  }
  if (!windows.empty()) xcb_flush(c_);
}

void X11Clipboard::Context::drop_transfers(xcb_window_t window) {
  std::erase_if(transfers_, [&](const auto& t) { return t.first.first == window; });
}

void X11Clipboard::Context::hand_over() {
  const auto cookie = xcb_get_selection_owner(c_, atoms_[kClipboardManager]);
  XcbReply<xcb_get_selection_owner_reply_t> manager{
      xcb_get_selection_owner_reply(c_, cookie, nullptr)};
  if (!manager || manager->owner == XCB_WINDOW_NONE) return;
  {
    std::lock_guard lock(mutex_);
    handover_answered_ = false;
  }
  // The clipboard manager protocol: the property names the targets worth saving; the manager
  // fetches them from us as any requestor would, then answers SAVE_TARGETS.
  const xcb_atom_t save[] = {atoms_[kUtf8String]};
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, display_.window, atoms_[kHandOver], XCB_ATOM_ATOM,
                      32, 1, save);
  xcb_convert_selection(c_, display_.window, atoms_[kClipboardManager], atoms_[kSaveTargets],
                        atoms_[kHandOver], XCB_CURRENT_TIME);
  xcb_flush(c_);
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, kHandOverTimeout, [&] { return handover_answered_ || broken_; })) {
    logging::emit(logging::Level::Warn, targets::x11_clipboard,
                  "Could not hand the clipboard contents over to the clipboard manager. The "
                  "request timed out.");
  }
}

// ---- handles ----------------------------------------------------------------------------------

namespace {
std::mutex g_context_mutex;
std::weak_ptr<X11Clipboard::Context> g_context;
}  // namespace

Result<X11Clipboard> X11Clipboard::open(std::chrono::milliseconds per_target_timeout) {
  std::lock_guard lock(g_context_mutex);
  auto context = g_context.lock();
  // A context whose server went away stays useless; a new handle gets a fresh connection.
  if (!context || context->broken()) {
    auto display = open_display();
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

  // Asking another client happens on a connection of this call's own, so its events never mix
  // with the serving thread's and a stuck owner holds up nobody but this caller.
  auto display = open_display();
  if (!display) return fail(std::move(display).error());
  const Display& d = *display;
  xcb_connection_t* c = d.conn.get();
  const auto cookie = xcb_get_selection_owner(c, d.atoms[kClipboard]);
  XcbReply<xcb_get_selection_owner_reply_t> owner{
      xcb_get_selection_owner_reply(c, cookie, nullptr)};
  if (!owner) return fail(connection_error(c).context("xcb_get_selection_owner failed"));
  if (owner->owner == XCB_WINDOW_NONE) return fail("nobody owns the clipboard");

  const xcb_atom_t string = XCB_ATOM_STRING;
  const std::array<xcb_atom_t, 6> order = {
      d.atoms[kUtf8String], d.atoms[kTextPlainUtf8Lower], d.atoms[kTextPlainUtf8Upper], string,
      d.atoms[kText],       d.atoms[kTextPlain]};
  bool timed_out = false;
  for (const xcb_atom_t target : order) {
    Delivery delivery = fetch_target(d, target, per_target_timeout_);
    switch (delivery.outcome) {
      case Outcome::Broken:
        return fail(
            connection_error(c).context("the X connection broke while reading the clipboard"));
      case Outcome::TimedOut:
        logging::emit(logging::Level::Info, targets::x11_clipboard,
                      "Time-out hit while reading the clipboard.");
        timed_out = true;
        continue;
      case Outcome::Refused:
        continue;
      case Outcome::Delivered:
        break;
    }
    // The type the owner wrote says how the bytes are encoded: STRING is ISO 8859-1 whatever was
    // asked for. A type that is no text at all (an owner that answers every target with its
    // image) does not count as an answer.
    if (delivery.type == string) return latin1_to_utf8(delivery.bytes);
    const bool text_type =
        delivery.type == target || delivery.type == d.atoms[kUtf8String] ||
        delivery.type == d.atoms[kTextPlainUtf8Lower] ||
        delivery.type == d.atoms[kTextPlainUtf8Upper] || delivery.type == d.atoms[kText] ||
        delivery.type == d.atoms[kTextPlain] || delivery.type == d.atoms[kCompoundText];
    if (!text_type) continue;
    if (!valid_utf8(delivery.bytes)) return fail("the clipboard text is not valid UTF-8");
    return std::move(delivery.bytes);
  }
  if (timed_out) return fail("the clipboard owner did not answer in time");
  return fail("the clipboard holds no text");
}
