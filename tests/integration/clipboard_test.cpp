// The clipboard layer against a real X server, with xclip as the other application.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "backends/x11/desktop_injector.h"
#include "backends/x11/x11_clipboard.h"
#include "backends/x11/x11_error_handlers.h"
#include "support/desktop_fixture.h"
#include "support/desktop_loop_driver.h"
#include "support/fake_clipboard_peer.h"
#include "support/logging.h"
#include "support/process.h"
#include "support/x_observer.h"
#include "support/xvfb.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

/// Valid UTF-8 of exactly `bytes` bytes, numbered line by line so a piece delivered twice, lost or
/// out of order shows; multi-byte characters fall across every transfer boundary somewhere.
std::string sample_text(std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 64);
  for (std::size_t line = 0; text.size() < bytes; ++line) {
    text += "line " + std::to_string(line) + ": Grüße — 世界 𝄞 ✓\n";
  }
  while (text.size() > bytes) text.pop_back();
  // Cut back to a character boundary, then pad with ASCII to the exact size.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  text.append(bytes - text.size(), '.');
  return text;
}

/// The log output is process-wide and installed once; these tests read the clipboard layer's and
/// the injector's lines from it.
void install_logging_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    setenv("NO_COLOR", "1", 1);  // plain lines to match against
    logging::init_logging("info,quorvane_rc_stub::desktop_injector=debug");
  });
}

/// Collects what the process writes to standard output (where log lines go) while it lives.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(dup(1)) {
    std::fflush(stdout);
    (void)logging::flush_logs(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    dup2(fileno(file_), 1);
  }
  ~CapturedStdout() {
    restore();
    std::fclose(file_);
  }
  /// Waits until what was written so far contains `needle`; false at the deadline.
  bool wait_for(const std::string& needle, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      std::fflush(stdout);
      std::string so_far;
      char buffer[4096];
      ssize_t n = 0;
      // pread leaves the offset that fd 1 shares with the file alone.
      while ((n = pread(fileno(file_), buffer, sizeof buffer, static_cast<off_t>(so_far.size()))) >
             0) {
        so_far.append(buffer, static_cast<std::size_t>(n));
      }
      if (so_far.find(needle) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    // Log lines are written by the log's own thread: let it finish the queued ones here.
    (void)logging::flush_logs(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

/// A figure of this process's /proc/self/status, in KiB ("VmRSS", "VmHWM").
std::size_t resident_kib(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
  }
  ADD_FAILURE() << field << " not in /proc/self/status";
  return 0;
}

/// Makes VmHWM start again from the present resident size.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// xclip as the other application on one display.
class Xclip {
 public:
  explicit Xclip(std::string display) : display_(std::move(display)) {}
  ~Xclip() {
    for (const auto& path : files_) unlink(path.c_str());
  }
  Xclip(const Xclip&) = delete;
  Xclip& operator=(const Xclip&) = delete;

  /// What a paste in another application gets: xclip reading CLIPBOARD.
  RunResult paste(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-selection", "clipboard", "-o"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run("/usr/bin/xclip", args, env(), 60s);
  }

  /// xclip owning CLIPBOARD with `bytes` under `target` (xclip's default when empty), serving in
  /// the foreground until the returned process is dropped.
  std::unique_ptr<Process> copy_elsewhere(const std::string& bytes,
                                          const std::string& target = "") {
    char path[] = "/tmp/clipboard_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    files_.emplace_back(path);
    std::ofstream(path, std::ios::binary) << bytes;
    std::vector<std::string> args = {"-quiet", "-selection", "clipboard"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    args.insert(args.end(), {"-i", path});
    const std::uint32_t before = clipboard_owner();
    auto xclip = Process::spawn("/usr/bin/xclip", args, env());
    // xclip says it waits for requests before the server has seen its claim, and an xclip killed
    // a moment ago may still be listed as owner: wait until the server names a new owner.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::uint32_t owner = clipboard_owner();
      if (owner != 0 && owner != before) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "xclip did not take the clipboard: " << xclip->err();
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return xclip;
  }

 private:
  EnvChanges env() const { return {{"DISPLAY", display_}}; }

  /// The window that owns CLIPBOARD now, as the server sees it (0 for none).
  std::uint32_t clipboard_owner() const {
    xcb_connection_t* c = xcb_connect(display_.c_str(), nullptr);
    std::uint32_t owner = 0;
    if (xcb_connection_has_error(c) == 0) {
      auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
      if (atom != nullptr) {
        auto* reply =
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
        if (reply != nullptr) owner = reply->owner;
        std::free(reply);
        std::free(atom);
      }
    }
    xcb_disconnect(c);
    return owner;
  }

  std::string display_;
  std::vector<std::string> files_;
};

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_logging_once();
    setenv("DISPLAY", xvfb_.display().c_str(), 1);
  }

  RunResult paste(const std::vector<std::string>& extra = {}) { return xclip_.paste(extra); }
  std::unique_ptr<Process> copy_elsewhere(const std::string& bytes,
                                          const std::string& target = "") {
    return xclip_.copy_elsewhere(bytes, target);
  }

  Xvfb xvfb_;
  Xclip xclip_{xvfb_.display()};
};

X11Clipboard open_clipboard(std::chrono::milliseconds per_target_timeout = 4s) {
  auto clipboard = X11Clipboard::open(per_target_timeout);
  if (!clipboard) throw std::runtime_error(clipboard.error().message);
  return std::move(*clipboard);
}

TEST_F(ClipboardTest, PastesElsewhereExactlyWhatWasSetAndKeepsOwning) {
  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ascii", "hello, world"},
      {"non_ascii", "Grüße — 世界 🎉\n\ttab"},
      {"empty", ""},
      // Around the size where serving switches from one property to pieces.
      {"quarter_mib", sample_text(256 << 10)},
      {"quarter_mib_and_one", sample_text((256 << 10) + 1)},
      {"several_mib", sample_text(5 << 20)},
      // Above what one X request can carry (about 16 MiB): served in INCR pieces.
      {"above_one_request", sample_text(20 << 20)},
  };
  auto clipboard = open_clipboard();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(clipboard.set_text(c.text)) << c.name;
    for (int paste_number = 1; paste_number <= 2; ++paste_number) {
      SCOPED_TRACE(paste_number);
      const auto pasted = paste();
      EXPECT_EQ(pasted.status, 0) << pasted.err;
      EXPECT_EQ(pasted.out.size(), c.text.size());
      EXPECT_TRUE(pasted.out == c.text);
    }
    const auto own = clipboard.get_text();
    ASSERT_TRUE(own) << own.error().message;
    EXPECT_TRUE(*own == c.text);
  }
}

TEST_F(ClipboardTest, AnswersTargetsAndRefusesOtherForms) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard.set_text("text"));
  const auto targets = paste({"-t", "TARGETS"});
  EXPECT_EQ(targets.status, 0) << targets.err;
  for (const char* name : {"TARGETS\n", "TIMESTAMP\n", "UTF8_STRING\n", "MULTIPLE\n"}) {
    EXPECT_NE(targets.out.find(name), std::string::npos) << targets.out;
  }
  EXPECT_EQ(targets.out.find("STRING\nSTRING"), std::string::npos);
  for (const char* other : {"STRING", "image/png", "text/html"}) {
    const auto refused = paste({"-t", other});
    EXPECT_NE(refused.status, 0) << other;
    EXPECT_EQ(refused.out, "") << other;
  }
}

TEST_F(ClipboardTest, ReadsWhatAnotherApplicationCopied) {
  struct Case {
    const char* name;
    std::string target;  // the one form xclip offers; "" for its default UTF-8 text
    std::string bytes;
    std::string expected;  // the text, or the start of the error when `fails`
    bool fails;
  };
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18);
  const std::string big = sample_text(20 << 20);
  const std::vector<Case> cases = {
      {"utf8", "", "Grüße — 世界 🎉", "Grüße — 世界 🎉", false},
      {"only_latin1_string", "STRING", "caf\xe9 \xfc\xdf \xa0!", "café üß \u00a0!", false},
      {"only_text_plain", "text/plain", "plain words", "plain words", false},
      {"only_an_image", "image/png", png, "the clipboard holds no text", true},
      {"utf8_that_is_not", "UTF8_STRING", "ok \xff\xfe", "the clipboard text is not valid UTF-8",
       true},
      {"incremental_transfer", "", big, big, false},
  };
  auto clipboard = open_clipboard(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto owner = copy_elsewhere(c.bytes, c.target);
    const auto text = clipboard.get_text();
    if (c.fails) {
      ASSERT_FALSE(text) << c.name;
      EXPECT_EQ(text.error().message, c.expected);
    } else {
      ASSERT_TRUE(text) << text.error().message;
      EXPECT_EQ(text->size(), c.expected.size());
      EXPECT_TRUE(*text == c.expected);
    }
  }
}

TEST_F(ClipboardTest, NobodyOwningTheClipboardIsAnError) {
  auto clipboard = open_clipboard();
  const auto text = clipboard.get_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "nobody owns the clipboard");
}

TEST_F(ClipboardTest, LosesOwnershipToAnotherApplicationAndTakesItBack) {
  auto clipboard = open_clipboard();
  ASSERT_TRUE(clipboard.set_text("ours"));
  {
    const auto theirs = copy_elsewhere("theirs");
    // Our serving thread learns of the new owner from SelectionClear, shortly after xclip.
    Result<std::string> text = fail("not read");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      text = clipboard.get_text();
    } while ((!text || *text != "theirs") && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(text) << text.error().message;
    EXPECT_EQ(*text, "theirs");

    ASSERT_TRUE(clipboard.set_text("ours again"));
    EXPECT_EQ(paste().out, "ours again");
    EXPECT_EQ(clipboard.get_text().value_or("error"), "ours again");
  }
}

TEST_F(ClipboardTest, OwnerThatNeverAnswersCostsOneWaitPerTarget) {
  auto clipboard = open_clipboard(100ms);
  const auto owner = copy_elsewhere("never delivered");
  owner->signal(SIGSTOP);
  CapturedStdout log;
  const auto text = clipboard.get_text();
  const std::string lines = log.text();
  owner->signal(SIGCONT);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "the clipboard owner did not answer in time");
  // One per tried target: UTF8_STRING, two text/plain charsets, STRING, TEXT, text/plain.
  EXPECT_EQ(count(lines, "Time-out hit while reading the clipboard."), 6u) << lines;
}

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

// An owner that sends a piece now and then, each well inside the wait for a piece, is cut off once
// the whole read's time (one wait per target) is up; one that sends more than a page can receive
// is refused without being held whole.
TEST_F(ClipboardTest, AReadIsBoundedInTimeAndInSize) {
  using Script = FakeClipboardOwner::Script;
  struct Case {
    const char* name;
    Script script;
    std::chrono::milliseconds per_target_timeout;
    const char* error;
  };
  const std::size_t mib = std::size_t{1} << 20;
  const std::vector<Case> cases = {
      {"trickles", Script{16, SIZE_MAX, 20ms, 0}, 500ms,
       "the clipboard owner did not finish in time"},
      {"streams_past_the_limit", Script{mib, 96 * mib, 0ms, 0}, 4s,
       "the clipboard text is larger than a page can receive"},
      {"announces_more_than_the_limit", Script{mib, 96 * mib, 0ms, 96 << 20}, 4s,
       "the clipboard text is larger than a page can receive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clipboard = open_clipboard(c.per_target_timeout);
    auto owner = std::make_unique<FakeClipboardOwner>(xvfb_.display(), c.script);
    const std::size_t rss_before = resident_kib("VmRSS");
    reset_peak_resident();
    auto read = std::async(std::launch::async, [&] { return clipboard.get_text(); });
    if (read.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end";
      owner.reset();  // the read ends once its owner is gone
    }
    const auto text = read.get();
    const std::size_t peak = resident_kib("VmHWM");
    ASSERT_FALSE(text) << "read " << text->size() << " bytes";
    EXPECT_EQ(text.error().message, c.error);
    // The limit, a piece in the reply and a piece being appended, and some slack.
    EXPECT_LT(peak - std::min(peak, rss_before), (64 + 16) * 1024) << "KiB";
  }
}

TEST_F(ClipboardTest, HandlesShareOneContext) {
  auto first = open_clipboard();
  auto second = open_clipboard();
  ASSERT_TRUE(first.set_text("shared"));
  // The second handle sees the first one's ownership: the same context, answered from memory.
  EXPECT_EQ(second.get_text().value_or("error"), "shared");
  std::optional<X11Clipboard> dropped(std::move(first));
  dropped.reset();
  // The context lives on with the second handle and still serves the text.
  EXPECT_EQ(paste().out, "shared");
  ASSERT_TRUE(second.set_text("from the second"));
  EXPECT_EQ(paste().out, "from the second");
}

TEST_F(ClipboardTest, LastHandleHandsTheTextOverToTheClipboardManager) {
  using Mode = FakeClipboardManager::Mode;
  for (const Mode mode : {Mode::Save, Mode::SaveWithMultiple}) {
    SCOPED_TRACE(mode == Mode::Save ? "plain" : "multiple");
    FakeClipboardManager manager(xvfb_.display(), mode);
    CapturedStdout log;
    {
      auto clipboard = open_clipboard();
      ASSERT_TRUE(clipboard.set_text("keep me ✓"));
    }
    EXPECT_EQ(manager.wait_for_saved(5s).value_or("nothing saved"), "keep me ✓");
    EXPECT_EQ(manager.save_requests(), 1);
    if (mode == Mode::SaveWithMultiple) {
      EXPECT_NE(manager.targets_seen().find("UTF8_STRING\n"), std::string::npos);
    }
    EXPECT_EQ(log.text().find("Could not hand"), std::string::npos);
  }
}

TEST_F(ClipboardTest, WarnsWhenTheClipboardManagerDoesNotAnswer) {
  FakeClipboardManager manager(xvfb_.display(), FakeClipboardManager::Mode::NeverAnswer);
  CapturedStdout log;
  {
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard.set_text("lost"));
  }
  EXPECT_EQ(manager.save_requests(), 1);
  EXPECT_EQ(count(log.text(),
                  "Could not hand the clipboard contents over to the clipboard manager. The "
                  "request timed out."),
            1u);
}

TEST_F(ClipboardTest, NoHandOverOnceAnotherApplicationOwnsTheClipboard) {
  FakeClipboardManager manager(xvfb_.display(), FakeClipboardManager::Mode::Save);
  {
    auto clipboard = open_clipboard();
    ASSERT_TRUE(clipboard.set_text("ours"));
    const auto other = copy_elsewhere("theirs");
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (clipboard.get_text().value_or("") != "theirs" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(manager.save_requests(), 0);
}

TEST_F(ClipboardTest, FailsWithoutHangingOnceTheServerIsGone) {
  auto clipboard = open_clipboard(200ms);
  ASSERT_TRUE(clipboard.set_text("before"));
  xvfb_.kill();
  const auto set = clipboard.set_text("after");
  ASSERT_FALSE(set);
  const auto text = clipboard.get_text();
  EXPECT_FALSE(text);
  // A new handle does not reuse the dead connection; it fails to connect.
  const auto another = X11Clipboard::open();
  ASSERT_FALSE(another);
  EXPECT_NE(another.error().message.find("cannot open the X display"), std::string::npos);
}

TEST(ClipboardOpen, FailsWithoutADisplay) {
  const char* saved = getenv("DISPLAY");
  const std::string previous = saved != nullptr ? saved : "";
  unsetenv("DISPLAY");
  const auto clipboard = X11Clipboard::open();
  if (saved != nullptr) setenv("DISPLAY", previous.c_str(), 1);
  ASSERT_FALSE(clipboard);
  EXPECT_EQ(clipboard.error().message, "cannot open the X display");
  ASSERT_TRUE(clipboard.error().cause);
  EXPECT_NE(clipboard.error().cause->message.find("DISPLAY"), std::string::npos);
}

// ---- through the desktop injector --------------------------------------------------------------

class InjectorClipboard : public DesktopFixture {
 protected:
  void SetUp() override {
    install_logging_once();
    DesktopFixture::SetUp();
    xclip_ = std::make_unique<Xclip>(xvfb_->display());
  }
  void TearDown() override {
    DesktopFixture::TearDown();
    xclip_.reset();
  }

  RunResult paste() { return xclip_->paste(); }
  std::unique_ptr<Process> copy_elsewhere(const std::string& bytes,
                                          const std::string& target = "") {
    return xclip_->copy_elsewhere(bytes, target);
  }

  std::unique_ptr<Xclip> xclip_;
};

/// The real clipboard, saying when a read has begun: the injector's clipboard lock is then held.
class ReadSignallingClipboard final : public ClipboardLayer {
 public:
  ReadSignallingClipboard(X11Clipboard clipboard, std::binary_semaphore& reading)
      : clipboard_(std::move(clipboard)), reading_(reading) {}
  Result<void> set_text(std::string_view utf8) override { return clipboard_.set_text(utf8); }
  Result<std::string> get_text() override {
    reading_.release();
    return clipboard_.get_text();
  }

 private:
  X11Clipboard clipboard_;
  std::binary_semaphore& reading_;
};

// The input layer gets the X server's last free client slot and the clipboard finds none.
TEST_F(ClipboardTest, InjectorFailsToBuildWhenTheClipboardCannotConnect) {
  install_x_error_handlers();
  std::vector<xcb_connection_t*> crowd;
  for (;;) {
    xcb_connection_t* c = xcb_connect(xvfb_.display().c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0 || crowd.size() > 1000) {
      xcb_disconnect(c);
      break;
    }
    crowd.push_back(c);
  }
  ASSERT_FALSE(crowd.empty());
  xcb_disconnect(crowd.back());
  crowd.pop_back();

  // The server frees the slot once it has seen the disconnection; until then the input layer
  // is the one refused, and the attempt is repeated.
  Result<std::shared_ptr<Injector>> made = fail("not tried");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    made = make_desktop_injector();
    if (made || made.error().message != "failed to initialise xdo (is the display available?)") {
      break;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < deadline);
  for (xcb_connection_t* c : crowd) xcb_disconnect(c);

  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "failed to initialise clipboard");
  ASSERT_TRUE(made.error().cause);
  EXPECT_EQ(made.error().cause->message, "cannot open the X display");
}

TEST_F(InjectorClipboard, SetsAndGetsTextAndReadsEveryFailureAsEmpty) {
  const std::string text = "Grüße — 世界 🎉";
  CapturedStdout log;
  ASSERT_TRUE(injector_->clip_set_text(""));
  EXPECT_EQ(injector_->clip_get_text().value_or("error"), "");
  ASSERT_TRUE(injector_->clip_set_text(text));
  EXPECT_EQ(paste().out, text);
  EXPECT_EQ(injector_->clip_get_text().value_or("error"), text);
  {
    const auto image = copy_elsewhere(std::string("\x89PNG\r\n\x1a\n\xff", 9), "image/png");
    const auto got = injector_->clip_get_text();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "");
  }
  // xclip has gone: nobody owns the clipboard now.
  const auto got = injector_->clip_get_text();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "");

  const std::string lines = log.text();
  EXPECT_EQ(count(lines, "clipboard set len=0\n"), 1u) << lines;
  EXPECT_EQ(count(lines, "clipboard set len=" + std::to_string(text.size()) + "\n"), 1u) << lines;
  EXPECT_EQ(
      count(lines, "clipboard get_text \u2014 returning empty error=the clipboard holds no text\n"),
      1u)
      << lines;
  EXPECT_EQ(
      count(lines, "clipboard get_text \u2014 returning empty error=nobody owns the clipboard\n"),
      1u)
      << lines;
}

// A read cut off by its deadline reads as the empty text, with the line of every failed read, and
// the clipboard lock is free again for the next call.
TEST_F(InjectorClipboard, ATricklingOwnerReadsAsEmptyOnceTheReadsTimeIsUp) {
  injector_.reset();
  auto layer = open_xdo_input();
  ASSERT_TRUE(layer) << layer.error().message;
  auto clipboard = X11Clipboard::open(500ms);
  ASSERT_TRUE(clipboard) << clipboard.error().message;
  injector_ = make_desktop_injector(std::move(*layer),
                                    std::make_unique<X11Clipboard>(std::move(*clipboard)));
  auto owner = std::make_unique<FakeClipboardOwner>(
      xvfb_->display(), FakeClipboardOwner::Script{16, SIZE_MAX, 20ms, 0});

  CapturedStdout log;
  auto read = std::async(std::launch::async, [&] { return injector_->clip_get_text(); });
  if (read.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "the read did not end";
    owner.reset();  // the read ends once its owner is gone
  }
  const auto text = read.get();
  EXPECT_GT(owner ? owner->bytes_sent() : 0, 0u);
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "");
  ASSERT_TRUE(injector_->clip_set_text("after"));
  EXPECT_EQ(paste().out, "after");
  EXPECT_EQ(count(log.text(),
                  "clipboard get_text \u2014 returning empty error=the clipboard owner did not "
                  "finish in time\n"),
            1u);
}

TEST_F(InjectorClipboard, SetFailsWithItsCauseAndGetIsEmptyOnceTheServerIsGone) {
  ASSERT_TRUE(injector_->clip_set_text("before"));
  xvfb_->kill();
  const auto set = injector_->clip_set_text("after");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "clipboard set_text failed");
  ASSERT_TRUE(set.error().cause);
  EXPECT_EQ(set.error().cause->message, "the X connection of the clipboard is broken");
  const auto got = injector_->clip_get_text();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, "");
}

TEST_F(InjectorClipboard, ASlowReadHoldsUpOtherClipboardCallsButNotThePointer) {
  // The same injector as the fixture's, with a clipboard that says when the read holds the lock.
  injector_.reset();
  std::binary_semaphore reading{0};
  auto layer = open_xdo_input();
  ASSERT_TRUE(layer) << layer.error().message;
  auto clipboard = X11Clipboard::open();
  ASSERT_TRUE(clipboard) << clipboard.error().message;
  injector_ = make_desktop_injector(
      std::move(*layer), std::make_unique<ReadSignallingClipboard>(std::move(*clipboard), reading));
  XObserver& observer = *observer_;
  // Pages' calls, as sessions make them: the clipboard's on its worker, input on the desktop loop.
  testing_support::DesktopLoopDriver desktop(injector_);

  const auto owner = copy_elsewhere("slow owner's text");
  owner->signal(SIGSTOP);  // it takes our request and never answers until continued

  std::atomic<bool> read_done{false};
  std::atomic<bool> set_done{false};
  Result<std::string> read = fail("not read");
  std::thread reader([&] {
    read = desktop.clip_get_text();
    read_done = true;
  });
  // The reader holds the clipboard lock before the setter asks for it.
  EXPECT_TRUE(reading.try_acquire_for(20s));
  std::thread setter([&] {
    (void)desktop.clip_set_text("set while reading");
    set_done = true;
  });

  // Pointer input goes through while both clipboard calls wait (the screen is 1280 by 800).
  const std::pair<float, int> moves[] = {{0.25f, 320}, {0.5f, 640}, {0.75f, 960}};
  for (const auto& [fraction, pixel] : moves) {
    ASSERT_TRUE(desktop.mouse_move(fraction, fraction));
    EXPECT_TRUE(observer.wait_for_pointer(pixel, static_cast<int>(fraction * 800)));
  }
  EXPECT_FALSE(read_done);
  EXPECT_FALSE(set_done);

  owner->signal(SIGCONT);
  reader.join();
  setter.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "slow owner's text");
  EXPECT_EQ(paste().out, "set while reading");
}

}  // namespace
