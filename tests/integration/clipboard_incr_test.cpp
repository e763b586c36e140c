// INCR transfers served by the X clipboard layer to a requestor on a raw connection that takes
// pieces one at a time when told: one that stops reading, and one that reads while the layer is
// reading its own text.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backends/x11/x11_clipboard.h"
#include "captured_stdout.h"
#include "clipboard_fixture.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using captured_output::CapturedStdout;
using captured_output::count;
using clipboard_test::ClipboardTest;
using clipboard_test::open_clipboard;
using clipboard_test::sample_text;

// Waits for an event that `wanted` accepts, dropping others; nullptr at the deadline.
template <class Pred>
std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> next_event_where(
    xcb_connection_t* c, Pred wanted, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      if (wanted(*event)) return {event, &std::free};
      std::free(event);
    }
    std::this_thread::sleep_for(5ms);
  }
  return {nullptr, &std::free};
}

/// A requestor on a raw connection that takes INCR pieces one at a time when told: for what xclip
/// cannot be made to do (stall, or ask for a piece at the moment another call is made).
class IncrRequestor {
 public:
  explicit IncrRequestor(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) throw std::runtime_error("requestor: cannot connect");
    property_ = atom("REQUESTED_PASTE");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const std::uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK, mask);
  }
  ~IncrRequestor() { xcb_disconnect(c_); }
  IncrRequestor(const IncrRequestor&) = delete;
  IncrRequestor& operator=(const IncrRequestor&) = delete;

  xcb_atom_t atom(const char* name) {
    auto* reply =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
  }

  /// Asks the CLIPBOARD owner for UTF8_STRING; the type of its answer (INCR for a large text),
  /// or XCB_ATOM_NONE when there is none within 5 s.
  xcb_atom_t convert() {
    xcb_convert_selection(c_, window_, atom("CLIPBOARD"), atom("UTF8_STRING"), property_,
                          XCB_CURRENT_TIME);
    xcb_flush(c_);
    const auto answered = next_event_where(
        c_, [](const auto& e) { return (e.response_type & 0x7F) == XCB_SELECTION_NOTIFY; }, 5s);
    if (!answered) return XCB_ATOM_NONE;
    auto* value = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window_, property_, XCB_ATOM_ANY, 0, 1), nullptr);
    const xcb_atom_t type = value != nullptr ? value->type : xcb_atom_t{XCB_ATOM_NONE};
    std::free(value);
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) std::free(event);
    return type;
  }

  /// Deletes the property: under INCR, the owner's cue for the next piece.
  void ask_for_piece() {
    xcb_delete_property(c_, window_, property_);
    xcb_flush(c_);
  }

  /// The next piece, read without deleting it; nullopt when none comes by `deadline`.
  std::optional<std::string> next_piece(std::chrono::milliseconds deadline) {
    const xcb_atom_t property = property_;
    const auto arrived = next_event_where(
        c_,
        [property](const xcb_generic_event_t& e) {
          if ((e.response_type & 0x7F) != XCB_PROPERTY_NOTIFY) return false;
          const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
          return notify.atom == property && notify.state == XCB_PROPERTY_NEW_VALUE;
        },
        deadline);
    if (!arrived) return std::nullopt;
    auto* value = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window_, property_, XCB_ATOM_ANY, 0, 1u << 24), nullptr);
    if (value == nullptr) return std::nullopt;
    std::string piece(static_cast<const char*>(xcb_get_property_value(value)),
                      static_cast<std::size_t>(xcb_get_property_value_length(value)));
    std::free(value);
    return piece;
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t property_ = XCB_ATOM_NONE;
};

// A requestor that takes the first INCR piece and then stops reading: the owner gives up after
// its timeout and frees the text, so a late delete of the property brings no further piece.
TEST_F(ClipboardTest, AnIncrRequestorThatStopsReadingIsDroppedAfterTheTimeout) {
  CapturedStdout captured;
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard.set_text(sample_text(1 << 20)));

  IncrRequestor requestor(xvfb_.display());
  ASSERT_EQ(requestor.convert(), requestor.atom("INCR"));
  requestor.ask_for_piece();
  ASSERT_TRUE(requestor.next_piece(5s));

  // The requestor stalls until the owner has given up on it.
  ASSERT_TRUE(captured.wait_for("INCR transfer dropped", 20s)) << "the owner never gave up";
  requestor.ask_for_piece();
  EXPECT_FALSE(requestor.next_piece(1500ms)) << "the stalled transfer went on";
  EXPECT_EQ(
      count(captured.text(),
            "INCR transfer dropped: the requestor stopped taking pieces sent=262144 len=1048576"),
      1U)
      << captured.text();
}

// A read of our own text waits for a reply on the serving thread's connection, and may read and
// queue the event that asks the serving thread for the next INCR piece. Asked for each piece just
// as such a read begins, the serving thread must still answer at once: sleeping on the socket,
// it would hear of the request only when the transfer timed out, and drop the paste. Each piece
// is waited for well inside that 5 s timeout.
TEST_F(ClipboardTest, AnIncrPasteGoesOnWhileOurOwnTextIsRead) {
  CapturedStdout captured;
  auto clipboard = open_clipboard();
  auto reader = open_clipboard();                 // the same connection as the serving thread's
  const std::string text = sample_text(8 << 20);  // 32 pieces
  ASSERT_TRUE(clipboard.set_text(text));

  // Each round loses the race now and then only: several pastes make a lost one near certain.
  constexpr int kPastes = 4;
  std::vector<std::string> pasted(kPastes);
  int rounds = 0;
  int reads = 0;
  bool stalled = false;
  for (std::string& paste : pasted) {
    IncrRequestor requestor(xvfb_.display());
    if (requestor.convert() != requestor.atom("INCR")) break;
    for (;;) {
      requestor.ask_for_piece();
      ++rounds;
      const auto own = reader.get_text();
      if (own && own->size() == text.size()) ++reads;
      const auto piece = requestor.next_piece(2s);
      if (!piece) {
        stalled = true;
        break;
      }
      if (piece->empty()) break;
      paste += *piece;
    }
    if (stalled) break;
  }
  const std::string log = captured.text();  // gtest prints its failures to stdout too
  EXPECT_FALSE(stalled) << "the owner stalled after " << rounds << " pieces";
  for (const std::string& paste : pasted) {
    EXPECT_EQ(paste.size(), text.size());
    EXPECT_TRUE(paste == text);
  }
  EXPECT_EQ(reads, rounds);
  EXPECT_EQ(count(log, "INCR transfer dropped"), 0U) << log;
}

}  // namespace
