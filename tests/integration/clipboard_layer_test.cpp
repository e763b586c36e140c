// The X clipboard layer against a real X server, with xclip as the other application: what a
// paste elsewhere gets, what it reads of others' texts, its bounds in time and size, the hand-over
// to a clipboard manager, and a server that goes away.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backends/x11/x11_clipboard.h"
#include "captured_stdout.h"
#include "clipboard_fixture.h"
#include "support/fake_clipboard_peer.h"
#include "support/process.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

using captured_output::CapturedStdout;
using captured_output::count;
using clipboard_test::ClipboardTest;
using clipboard_test::open_clipboard;
using clipboard_test::sample_text;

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

}  // namespace
