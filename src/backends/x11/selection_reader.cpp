#include "backends/x11/selection_reader.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "backends/x11/clipboard_display.h"
#include "support/logging.h"
#include "support/utf8.h"

namespace x11_selection {
namespace {

using Clock = std::chrono::steady_clock;

// A page cannot receive more than its WebSocket message limit, and an owner that streams without
// end must not fill our memory. The same bound holds on Wayland.
constexpr std::size_t kMaxTextBytes = std::size_t{64} << 20;

// TimedOut: one wait ran out, the next target may still answer. Overdue: the whole read ran out.
enum class Outcome { Delivered, Refused, TimedOut, Overdue, TooLarge, Broken };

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

/// Reads and deletes our transfer property. TooLarge, with nothing read, when it holds more than
/// `budget` bytes; Broken when the connection broke.
Delivery take_property(const ClipboardDisplay& d, std::size_t budget) {
  xcb_connection_t* c = d.conn.get();
  Delivery delivery{Outcome::Delivered};
  // Asking for none of the value tells its type and size, so an oversized one is refused before
  // we hold any of it.
  XcbReply<xcb_get_property_reply_t> probe{xcb_get_property_reply(
      c, xcb_get_property(c, 0, d.window, d.atoms[kTransfer], XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
      nullptr)};
  if (!probe) return Delivery{Outcome::Broken};
  if (probe->bytes_after > budget) return Delivery{Outcome::TooLarge};
  delivery.type = probe->type;
  if (probe->format != 8 && probe->type != XCB_ATOM_NONE && probe->type != d.atoms[kIncr]) {
    delivery.type = XCB_ATOM_NONE;  // not bytes: nothing a text reader can use
  }
  std::uint32_t offset = 0;  // in 32-bit units, as GetProperty counts
  for (;;) {
    // The value comes in pieces of at most 16 MiB so no single reply grows without bound; the
    // property is deleted with the read that returns its last byte.
    const auto cookie = xcb_get_property(c, 1, d.window, d.atoms[kTransfer],
                                         XCB_GET_PROPERTY_TYPE_ANY, offset, 1u << 22);
    XcbReply<xcb_get_property_reply_t> reply{xcb_get_property_reply(c, cookie, nullptr)};
    if (!reply) return Delivery{Outcome::Broken};
    const auto length = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
    if (delivery.bytes.size() + length > budget) {
      return Delivery{Outcome::TooLarge};  // the owner grew the value while we read it
    }
    delivery.bytes.append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
    if (reply->bytes_after == 0) return delivery;
    offset += static_cast<std::uint32_t>(length / 4);
  }
}

/// Asks the CLIPBOARD owner for one target and follows an INCR transfer to its end. Each wait
/// (for the answer, then for every increment) is bounded by `timeout`, and all of them by
/// `finish_by`.
Delivery fetch_target(const ClipboardDisplay& d, xcb_atom_t target,
                      std::chrono::milliseconds timeout, Clock::time_point finish_by) {
  xcb_connection_t* c = d.conn.get();
  const xcb_atom_t clipboard = d.atoms[kClipboard];
  const xcb_atom_t property = d.atoms[kTransfer];
  // A late answer to a request that timed out must not read as the answer to this one.
  xcb_delete_property(c, d.window, property);
  xcb_convert_selection(c, d.window, clipboard, target, property, XCB_CURRENT_TIME);
  xcb_flush(c);

  Outcome failure = Outcome::TimedOut;
  auto answer =
      wait_for_event(c, std::min(Clock::now() + timeout, finish_by), failure, [&](const auto& e) {
        if ((e.response_type & 0x7F) != XCB_SELECTION_NOTIFY) return false;
        const auto& n = reinterpret_cast<const xcb_selection_notify_event_t&>(e);
        return n.requestor == d.window && n.selection == clipboard && n.target == target;
      });
  if (!answer) return Delivery{failure};
  if (reinterpret_cast<const xcb_selection_notify_event_t&>(**answer).property == XCB_ATOM_NONE) {
    return Delivery{Outcome::Refused};
  }
  Delivery first = take_property(d, kMaxTextBytes);
  if (first.outcome != Outcome::Delivered || first.type != d.atoms[kIncr]) return first;
  // The INCR value is a lower bound of the size: one above the limit is refused without a piece.
  if (first.bytes.size() >= 4) {
    std::uint32_t announced = 0;
    std::memcpy(&announced, first.bytes.data(), sizeof announced);
    if (announced > kMaxTextBytes) return Delivery{Outcome::TooLarge};
  }

  // ICCCM INCR: our delete above asked for the first piece; each piece arrives as a new value of
  // the property, and an empty piece ends the transfer.
  Delivery whole{Outcome::Delivered};
  for (;;) {
    auto changed =
        wait_for_event(c, std::min(Clock::now() + timeout, finish_by), failure, [&](const auto& e) {
          if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
          const auto& n = reinterpret_cast<const xcb_property_notify_event_t&>(e);
          return n.window == d.window && n.atom == property && n.state == XCB_PROPERTY_NEW_VALUE;
        });
    if (!changed) {
      // An owner that sends a piece now and then, each within the wait, would otherwise hold the
      // clipboard lock, and every page's clipboard calls, for ever.
      if (failure == Outcome::TimedOut && Clock::now() >= finish_by)
        return Delivery{Outcome::Overdue};
      return Delivery{failure};
    }
    Delivery piece = take_property(d, kMaxTextBytes - whole.bytes.size());
    if (piece.outcome != Outcome::Delivered) return piece;
    if (piece.bytes.empty()) return whole;
    whole.type = piece.type;
    whole.bytes += piece.bytes;
  }
}

}  // namespace

Result<std::string> read_clipboard(std::chrono::milliseconds per_target_timeout) {
  auto display = open_clipboard_display();
  if (!display) return fail(std::move(display).error());
  const ClipboardDisplay& d = *display;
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
  // As on Wayland, the whole read is bounded too: by one wait per target, so an owner that never
  // answers still has every target tried, and one that trickles its text is cut off in the end.
  const Clock::time_point finish_by =
      Clock::now() + per_target_timeout * static_cast<int>(order.size());
  bool timed_out = false;
  for (const xcb_atom_t target : order) {
    Delivery delivery = fetch_target(d, target, per_target_timeout, finish_by);
    switch (delivery.outcome) {
      case Outcome::Broken:
        return fail(
            connection_error(c).context("the X connection broke while reading the clipboard"));
      case Outcome::Overdue:
        return fail("the clipboard owner did not finish in time");
      case Outcome::TooLarge:
        return fail("the clipboard text is larger than a page can receive");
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
    if (!is_valid_utf8(delivery.bytes)) return fail("the clipboard text is not valid UTF-8");
    return std::move(delivery.bytes);
  }
  if (timed_out) return fail("the clipboard owner did not answer in time");
  return fail("the clipboard holds no text");
}

}  // namespace x11_selection
