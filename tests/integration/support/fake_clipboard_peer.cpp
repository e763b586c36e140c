/*
 * Plays the other side of the X clipboard for tests: one class answers clipboard-manager save
 * requests, the other owns CLIPBOARD and hands out text in INCR pieces. Each constructor opens its
 * own connection, interns its atoms, takes its selection and only then starts a thread that polls
 * for events until the destructor stops it. After that point the connection belongs to the thread,
 * and callers read results through a mutex or an atomic counter. A save request makes the manager
 * fetch the clipboard from its current owner before it answers, so the requestor must keep serving
 * its own selection while it waits.
 */
#include "support/fake_clipboard_peer.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
// xcb hands out replies and events as malloc memory, so they must go back through free, not
// delete.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  // The 0 is only_if_exists: an atom nobody has used yet is created rather than reported as none.
  Owned<xcb_intern_atom_reply_t> reply{xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr)};
  if (!reply) throw std::runtime_error("xcb_intern_atom failed");
  return reply->atom;
}

std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
  Owned<xcb_get_atom_name_reply_t> reply{
      xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr)};
  // An atom the server does not know gives an error and no reply; the placeholder keeps a list of
  // names going.
  if (!reply) return "?";
  // The name in the reply is not null-terminated, so its length has to be passed along.
  return std::string(xcb_get_atom_name_name(reply.get()),
                     static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

/// A 1x1 window of its own that owns `selection`, or throws with `failure` (the connection then
/// closed, as the callers' destructors do not run).
xcb_window_t window_owning(xcb_connection_t* c, xcb_atom_t selection, const char* failure) {
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  // Taking a selection has no reply of its own. Asking for the owner straight afterwards both
  // forces a round trip and shows whether the server accepted the claim.
  xcb_set_selection_owner(c, window, selection, XCB_CURRENT_TIME);
  Owned<xcb_get_selection_owner_reply_t> owner{
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr)};
  if (!owner || owner->owner != window) {
    xcb_disconnect(c);
    throw std::runtime_error(failure);
  }
  return window;
}

}  // namespace

struct FakeClipboardManager::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  Mode mode = Mode::Save;
  // Written by the constructor before the thread starts and only read afterwards, so these need no
  // lock.
  xcb_atom_t clipboard = 0, manager = 0, save_targets = 0, targets = 0, utf8 = 0, multiple = 0,
             atom_pair = 0, data = 0, data2 = 0, pairs = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  // Guards the three results below, which the thread writes and the test reads. It is not held
  // during a fetch, so the accessors do not block for the length of a transfer.
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::string> saved;
  // One atom name per line, filled by fetch_multiple alone; it stays empty in the other modes and
  // when TARGETS was refused.
  std::string targets_seen;
  int save_requests = 0;

  /// Waits for our own SelectionNotify for `target`, keeping the events that are not it aside.
  bool await_notify(xcb_atom_t target) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      while (Owned<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
        // The top bit marks events that came through SendEvent, as a SelectionNotify from another
        // client does, so it is masked off before comparing.
        if ((e->response_type & 0x7F) != XCB_SELECTION_NOTIFY) continue;
        const auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e.get());
        // A property of None is the owner's refusal: the wait ends at once with false instead of
        // running to the deadline.
        if (n->requestor == window && n->target == target) return n->property != XCB_ATOM_NONE;
      }
      if (xcb_connection_has_error(c)) return false;
      pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&pfd, 1, 20);
    }
    return false;
  }

  // Reads a property of our window and deletes it in the same request. The limit counts 32-bit
  // units, so 1 << 22 allows 16 MiB. A missing reply gives an empty vector, the same as an empty
  // property.
  std::vector<char> take(xcb_atom_t property, xcb_atom_t* type = nullptr) {
    Owned<xcb_get_property_reply_t> reply{xcb_get_property_reply(
        c, xcb_get_property(c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1u << 22),
        nullptr)};
    if (!reply) return {};
    if (type != nullptr) *type = reply->type;
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::vector<char>(value, value + xcb_get_property_value_length(reply.get()));
  }

  std::optional<std::string> fetch_plain() {
    xcb_convert_selection(c, window, clipboard, utf8, data, XCB_CURRENT_TIME);
    xcb_flush(c);
    if (!await_notify(utf8)) return std::nullopt;
    const auto bytes = take(data);
    return std::string(bytes.begin(), bytes.end());
  }

  std::optional<std::string> fetch_multiple() {
    // MULTIPLE takes target and property pairs: TARGETS goes into data and UTF8_STRING into data2.
    // The owner writes the list back with None in place of the property of a conversion that
    // failed, so result[1] and result[3] tell how each went.
    const std::array<xcb_atom_t, 4> list = {targets, data, utf8, data2};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, pairs, atom_pair, 32, list.size(),
                        list.data());
    xcb_convert_selection(c, window, clipboard, multiple, pairs, XCB_CURRENT_TIME);
    xcb_flush(c);
    if (!await_notify(multiple)) return std::nullopt;
    const auto answered = take(pairs);
    // Four atoms of four bytes make 16; an answer of another length cannot be matched to the pairs
    // asked for.
    if (answered.size() != sizeof(list)) return std::nullopt;
    std::array<xcb_atom_t, 4> result{};
    std::memcpy(result.data(), answered.data(), sizeof(result));
    std::string names;
    if (result[1] != XCB_ATOM_NONE) {
      const auto raw = take(data);
      // TARGETS arrives as packed 32-bit atoms, so 20 bytes yield five names; a trailing fragment
      // under four bytes is ignored.
      for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
        xcb_atom_t atom = 0;
        std::memcpy(&atom, raw.data() + i, 4);
        names += atom_name(c, atom) + "\n";
      }
    }
    {
      std::lock_guard lock(mutex);
      targets_seen = names;
    }
    if (result[3] == XCB_ATOM_NONE) return std::nullopt;
    const auto bytes = take(data2);
    return std::string(bytes.begin(), bytes.end());
  }

  void answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    // An X event is 32 bytes on the wire and xcb_send_event reads that many, while the notify
    // struct is shorter. The zeroed buffer keeps it from reading past the struct.
    std::array<char, 32> raw{};
    std::memcpy(raw.data(), &notify, sizeof(notify));
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, raw.data());
    xcb_flush(c);
  }

  void on_request(const xcb_selection_request_event_t& request) {
    if (request.selection != manager || request.target != save_targets) {
      answer(request, XCB_ATOM_NONE);
      return;
    }
    {
      // Counted before the mode is looked at, so a test can see that a request arrived even under
      // NeverAnswer.
      std::lock_guard lock(mutex);
      ++save_requests;
    }
    if (mode == Mode::NeverAnswer) return;
    auto text = mode == Mode::Save ? fetch_plain() : fetch_multiple();
    {
      // Stored before the answer goes out, so once the requestor hears that the save is done, the
      // text is already visible to wait_for_saved. A failed fetch stores nullopt, which leaves a
      // waiter waiting.
      std::lock_guard lock(mutex);
      saved = text;
      changed.notify_all();
    }
    answer(request, text ? request.property : xcb_atom_t{XCB_ATOM_NONE});
  }

  void run() {
    while (!stop) {
      // Events may already sit in xcb's queue after a reply was read, where poll on the descriptor
      // cannot see them, so the queue is emptied before sleeping.
      while (Owned<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
        if ((e->response_type & 0x7F) == XCB_SELECTION_REQUEST) {
          on_request(*reinterpret_cast<xcb_selection_request_event_t*>(e.get()));
        }
      }
      if (xcb_connection_has_error(c)) return;
      pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
      poll(&pfd, 1, 20);
    }
  }
};

FakeClipboardManager::FakeClipboardManager(const std::string& display, Mode mode)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.mode = mode;
  s.c = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a connection object even on failure; it must be checked for an error and
  // still be disconnected.
  if (xcb_connection_has_error(s.c)) {
    xcb_disconnect(s.c);
    throw std::runtime_error("fake clipboard manager: cannot connect");
  }
  s.clipboard = intern(s.c, "CLIPBOARD");
  s.manager = intern(s.c, "CLIPBOARD_MANAGER");
  s.save_targets = intern(s.c, "SAVE_TARGETS");
  s.targets = intern(s.c, "TARGETS");
  s.utf8 = intern(s.c, "UTF8_STRING");
  s.multiple = intern(s.c, "MULTIPLE");
  s.atom_pair = intern(s.c, "ATOM_PAIR");
  s.data = intern(s.c, "FAKE_MANAGER_DATA");
  s.data2 = intern(s.c, "FAKE_MANAGER_DATA2");
  s.pairs = intern(s.c, "FAKE_MANAGER_PAIRS");
  s.window = window_owning(s.c, s.manager, "fake clipboard manager: cannot own CLIPBOARD_MANAGER");
  s.thread = std::thread([&s] { s.run(); });
}

FakeClipboardManager::~FakeClipboardManager() {
  // The thread uses the connection until it is joined, so disconnecting comes last. A fetch in
  // progress can hold up the join until its five-second deadline.
  state_->stop = true;
  state_->thread.join();
  xcb_disconnect(state_->c);
}

std::optional<std::string> FakeClipboardManager::wait_for_saved(
    std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mutex);
  // Returns at once if a text is already saved; on timeout the caller gets nullopt.
  state_->changed.wait_for(lock, deadline, [&] { return state_->saved.has_value(); });
  return state_->saved;
}

std::string FakeClipboardManager::targets_seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->targets_seen;
}

int FakeClipboardManager::save_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->save_requests;
}

struct FakeClipboardOwner::State {
  struct Transfer {
    std::size_t sent = 0;
    bool finished = false;                     // the empty piece went out
    std::optional<Clock::time_point> next_at;  // set once the requestor took the last piece
  };

  xcb_connection_t* c = nullptr;
  xcb_window_t window = 0;
  Script script;
  xcb_atom_t clipboard = 0, utf8 = 0, incr = 0;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> sent{0};
  std::string piece;
  // Keyed by requestor window and property, so several transfers can run side by side. Only the
  // thread touches it.
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Transfer> transfers;
  std::thread thread;

  void answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = property;
    std::array<char, 32> raw{};
    std::memcpy(raw.data(), &notify, sizeof(notify));
    xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, raw.data());
  }

  void on_request(const xcb_selection_request_event_t& request) {
    if (request.selection != clipboard || request.target != utf8 ||
        request.property == XCB_ATOM_NONE) {
      answer(request, XCB_ATOM_NONE);
      return;
    }
    // Property changes on the requestor's window are selected before INCR is written; otherwise
    // its deletion, the signal to start sending, could be missed.
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, mask);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, request.property, incr, 32, 1,
                        &script.announced);
    // next_at starts empty, so nothing is sent until the requestor deletes the INCR property. A
    // repeated request for the same window and property starts over.
    transfers[{request.requestor, request.property}] = Transfer{};
    answer(request, request.property);
  }

  void send_due_pieces(Clock::time_point now) {
    for (auto it = transfers.begin(); it != transfers.end();) {
      Transfer& t = it->second;
      if (!t.next_at || *t.next_at > now) {
        ++it;
        continue;
      }
      if (t.finished) {  // the requestor took the empty piece
        it = transfers.erase(it);
        continue;
      }
      // With 10 bytes in total and pieces of 4, the sizes are 4, 4, 2 and then 0. The empty piece
      // marks the end of an INCR transfer, and the entry is erased once that piece is deleted too.
      const std::size_t n = std::min(script.piece_bytes, script.total_bytes - t.sent);
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, it->first.first, it->first.second, utf8, 8,
                          static_cast<std::uint32_t>(n), piece.data());
      t.sent += n;
      t.finished = n == 0;
      // Cleared until the requestor deletes this piece, so a property still unread is not
      // overwritten.
      t.next_at.reset();
      sent += n;
      ++it;
    }
  }

  void run() {
    while (!stop) {
      while (Owned<xcb_generic_event_t> e{xcb_poll_for_event(c)}) {
        const auto type = e->response_type & 0x7F;
        if (type == XCB_SELECTION_REQUEST) {
          on_request(*reinterpret_cast<xcb_selection_request_event_t*>(e.get()));
        } else if (type == XCB_PROPERTY_NOTIFY) {
          const auto& n = *reinterpret_cast<xcb_property_notify_event_t*>(e.get());
          const auto found = transfers.find({n.window, n.atom});
          // Our own writes also raise PropertyNotify, with the state NEW_VALUE; only a deletion
          // means that the requestor took the piece.
          if (n.state == XCB_PROPERTY_DELETE && found != transfers.end()) {
            found->second.next_at = Clock::now() + script.pause;
          }
        }
      }
      send_due_pieces(Clock::now());
      // Neither answer nor send_due_pieces flushes here, so one flush per pass sends what both
      // queued.
      xcb_flush(c);
      if (xcb_connection_has_error(c)) return;
      pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
      // The end of a pause raises no event, so the short timeout bounds how late a due piece goes
      // out.
      poll(&pfd, 1, 5);
    }
  }
};

FakeClipboardOwner::FakeClipboardOwner(const std::string& display, Script script)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.script = script;
  s.piece.assign(script.piece_bytes, 'x');
  s.c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(s.c)) {
    xcb_disconnect(s.c);
    throw std::runtime_error("fake clipboard owner: cannot connect");
  }
  s.clipboard = intern(s.c, "CLIPBOARD");
  s.utf8 = intern(s.c, "UTF8_STRING");
  s.incr = intern(s.c, "INCR");
  s.window = window_owning(s.c, s.clipboard, "fake clipboard owner: cannot own CLIPBOARD");
  s.thread = std::thread([&s] { s.run(); });
}

FakeClipboardOwner::~FakeClipboardOwner() {
  state_->stop = true;
  state_->thread.join();
  xcb_disconnect(state_->c);
}

// Counts bytes written to requestors' properties over all transfers, including a last piece not
// yet taken.
std::size_t FakeClipboardOwner::bytes_sent() const { return state_->sent; }

}  // namespace testing_support
