#include "backends/x11/selection_owner.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "support/logging.h"

namespace x11_selection {
namespace {

using namespace std::chrono_literals;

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

/// `a` is at or after `b` in the server's wrapping 32-bit millisecond clock.
bool not_before(xcb_timestamp_t a, xcb_timestamp_t b) {
  return static_cast<std::int32_t>(a - b) >= 0;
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

}  // namespace

// Without an eventfd the serving thread still works, waking at the transfer deadlines only.
SelectionOwner::Doorbell::Doorbell() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
SelectionOwner::Doorbell::~Doorbell() {
  if (fd_ >= 0) ::close(fd_);
}
void SelectionOwner::Doorbell::ring() const noexcept {
  const std::uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}
void SelectionOwner::Doorbell::quiet() const noexcept {
  std::uint64_t count = 0;
  if (fd_ >= 0) (void)!::read(fd_, &count, sizeof count);
}

SelectionOwner::SelectionOwner(ClipboardDisplay display)
    : display_(std::move(display)), c_(display_.conn.get()), atoms_(display_.atoms) {
  // A piece must stay below the server's maximum request length (in 4-byte units; about 16 MiB
  // with BIG-REQUESTS): one ChangeProperty above it closes our connection. Below that, 256 KiB
  // pieces measured fastest here: xclip pasted 10 MiB three to five times slower as one property.
  const std::size_t max_bytes = std::size_t{xcb_get_maximum_request_length(c_)} * 4;
  chunk_ = std::min<std::size_t>(kPieceSize, max_bytes - 1024);
  thread_ = std::thread([this] { serve(); });
}

SelectionOwner::~SelectionOwner() {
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

std::optional<std::string> SelectionOwner::owned_text() {
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard lock(mutex_);
    text = text_;
  }
  if (!text) return std::nullopt;
  // Another client may have taken CLIPBOARD a moment ago, before the serving thread has read the
  // SelectionClear: the server's answer, not our own mark, says whether the text is still ours.
  XcbReply<xcb_get_selection_owner_reply_t> owner{
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, atoms_[kClipboard]), nullptr)};
  doorbell_.ring();
  if (!owner || owner->owner != display_.window) return std::nullopt;
  return *text;
}

Result<void> SelectionOwner::set_text(std::string_view utf8, std::chrono::milliseconds timeout) {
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
  doorbell_.ring();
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

void SelectionOwner::serve() {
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

void SelectionOwner::on_request(const xcb_selection_request_event_t& request) {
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

bool SelectionOwner::write_target(xcb_window_t requestor, xcb_atom_t target, xcb_atom_t property,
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
  transfers_[{requestor, property}] =
      Transfer{text, 0, std::chrono::steady_clock::now() + kTransferTimeout};
  return true;
}

bool SelectionOwner::write_multiple(xcb_window_t requestor, xcb_atom_t property,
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

void SelectionOwner::continue_transfer(xcb_window_t window, xcb_atom_t property) {
  const auto it = transfers_.find({window, property});
  if (it == transfers_.end()) return;
  Transfer& transfer = it->second;
  const std::size_t n = std::min(chunk_, transfer.text->size() - transfer.offset);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window, property, atoms_[kUtf8String], 8,
                      static_cast<std::uint32_t>(n), transfer.text->data() + transfer.offset);
  transfer.offset += n;
  transfer.deadline = std::chrono::steady_clock::now() + kTransferTimeout;
  if (n > 0) return;
  transfers_.erase(it);  // the empty piece is written: done
  const bool more = std::any_of(transfers_.begin(), transfers_.end(),
                                [&](const auto& t) { return t.first.first == window; });
  if (!more) {
    const std::uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
    xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, none);
  }
}

// Sleeps in xcb while no transfer is under way: xcb_wait_for_event also wakes for events another
// thread's reply wait queued. Otherwise in poll(2), waking for the earliest transfer deadline, for
// the socket, and for the doorbell, since events another thread read are no longer on the socket.
xcb_generic_event_t* SelectionOwner::next_event() {
  for (;;) {
    if (transfers_.empty()) return xcb_wait_for_event(c_);
    // Quiet first: a reply wait that ends after this rings again, and so ends the poll below.
    doorbell_.quiet();
    if (auto* event = xcb_poll_for_event(c_)) return event;
    if (xcb_connection_has_error(c_)) return nullptr;
    const auto now = std::chrono::steady_clock::now();
    expire_transfers(now);
    if (transfers_.empty()) continue;
    const auto earliest =
        std::min_element(transfers_.begin(), transfers_.end(), [](const auto& a, const auto& b) {
          return a.second.deadline < b.second.deadline;
        })->second.deadline;
    std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c_), POLLIN, 0},
                              pollfd{doorbell_.fd(), POLLIN, 0}};
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(earliest - now).count();
    ::poll(fds.data(), doorbell_.fd() >= 0 ? 2 : 1,
           static_cast<int>(std::clamp<long long>(ms, 0, 1'000'000)));
  }
}

void SelectionOwner::expire_transfers(std::chrono::steady_clock::time_point now) {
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

void SelectionOwner::drop_transfers(xcb_window_t window) {
  std::erase_if(transfers_, [&](const auto& t) { return t.first.first == window; });
}

void SelectionOwner::hand_over() {
  const auto cookie = xcb_get_selection_owner(c_, atoms_[kClipboardManager]);
  XcbReply<xcb_get_selection_owner_reply_t> manager{
      xcb_get_selection_owner_reply(c_, cookie, nullptr)};
  doorbell_.ring();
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

}  // namespace x11_selection
