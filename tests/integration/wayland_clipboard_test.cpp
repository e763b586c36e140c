// The real binary's clipboard on a headless sway, over data-control, with wl-copy and wl-paste as
// the other clients: both ways, non-ASCII and large texts, and the empty answers.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <wayland-client-core.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/scoped_env.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "wayland/data_control_clipboard.h"
#include "wayland/headless_compositor.h"
#include "wayland/scripted_clipboard_owner.h"
#include "wayland/wayland_connection.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {
// While set, listeners are put on wl_callback objects late; see wl_proxy_add_listener below.
std::atomic<bool> g_late_callback_listeners{false};
}  // namespace

// Between a callback's creation and its listener there are only a few instructions, in which the
// event thread may take the callback's answer; this binary's own definition, which every caller in
// it reaches, widens that gap while a test asks for it.
extern "C" int wl_proxy_add_listener(wl_proxy* proxy, void (**implementation)(void), void* data) {
  using Real = int (*)(wl_proxy*, void (**)(void), void*);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
  if (g_late_callback_listeners && std::strcmp(wl_proxy_get_class(proxy), "wl_callback") == 0) {
    std::this_thread::sleep_for(20ms);
  }
  return real(proxy, implementation, data);
}

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string clip_value(const std::string& text) {
  return R"({"kind":"rc-clip-value","kind2":"text","data":)" + json_string(text) + "}";
}

// Printable ASCII and two- to four-byte UTF-8, repeated past `bytes`.
std::string large_text(std::size_t bytes) {
  const std::string piece = "line of text \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 0123456789\n";
  std::string text;
  while (text.size() < bytes) text += piece;
  return text;
}

std::size_t count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

int threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

std::size_t fds_of(pid_t pid) {
  const std::filesystem::path dir = "/proc/" + std::to_string(pid) + "/fd";
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator{}));
}

class WaylandClipboard : public ::testing::TestWithParam<HeadlessCompositor::Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.process->wait_for_out(GetParam() == HeadlessCompositor::Kind::Kwin
                                                ? "KwinInjector ready"
                                                : "WlrootsInjector ready"))
        << stub_.process->err();
    page_ = WsClient::connect(stub_.port);
    page_->read_text();
  }

  RunResult paste(const std::vector<std::string>& args = {"--no-newline"}) {
    return run("/usr/bin/wl-paste", args, sway_.env());
  }

  // wl-copy in the foreground, serving until it is replaced or stopped; `text` comes from a file.
  std::unique_ptr<Process> copy(const std::string& text, const std::string& type = "") {
    std::string file = ::testing::TempDir() + "/wl-copy-input-XXXXXX";  // tests run in parallel
    const int fd = ::mkstemp(file.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    std::ofstream(file, std::ios::binary) << text;
    files_.push_back(file);
    const std::string type_option = type.empty() ? "" : " --type " + type;
    return Process::spawn("/bin/sh",
                          {"-c", "exec /usr/bin/wl-copy --foreground" + type_option + " < " + file},
                          sway_.env());
  }

  std::string page_reads() {
    page_->send_text(R"({"kind":"rc-clip-request"})");
    return page_->read_text();
  }

  // Reads through the page until the clipboard holds `text`, or the deadline passes.
  bool page_eventually_reads(const std::string& text) {
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (page_reads() == clip_value(text)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Reads through the page until the stub's log shows `line`: the stub learns of a new owner
  // a moment after the owner has taken the selection.
  bool page_reads_until_logged(const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      if (page_reads() != clip_value("")) return false;
      if (stub_.process->out().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  void TearDown() override {
    for (const auto& file : files_) std::remove(file.c_str());
  }

  HeadlessCompositor sway_{GetParam()};  // or KWin: both offer data-control
  RunningStub stub_ = start_stub({"--log", "debug"}, sway_.env());
  std::unique_ptr<WsClient> page_;
  std::vector<std::string> files_;
};

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandClipboard,
                         ::testing::Values(HeadlessCompositor::Kind::Sway,
                                           HeadlessCompositor::Kind::Kwin),
                         [](const auto& info) {
                           return info.param == HeadlessCompositor::Kind::Kwin ? "Kwin" : "Sway";
                         });

TEST_P(WaylandClipboard, APageSetsTextThatOtherClientsPasteByteForByte) {
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x98\x80 \"quoted\"";
  page_->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":)" + json_string(text) + "}");
  EXPECT_EQ(page_reads(), clip_value(text));  // from memory, and a barrier for the set
  EXPECT_TRUE(stub_.process->wait_for_out("clipboard set"));
  EXPECT_NE(stub_.process->out().find("len=" + std::to_string(text.size())), std::string::npos);

  for (int paste_number = 0; paste_number < 2; ++paste_number) {  // served again and again
    const RunResult pasted = paste();
    EXPECT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(pasted.out, text);
  }
  const RunResult types = paste({"--list-types"});
  for (const char* type : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT"}) {
    EXPECT_NE(types.out.find(std::string(type) + "\n"), std::string::npos) << types.out;
  }
}

TEST_P(WaylandClipboard, LargeTextsCrossBothWays) {
  const std::string outgoing = large_text(6 << 20);
  page_->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":)" + json_string(outgoing) + "}");
  page_reads();
  const RunResult pasted = paste();
  EXPECT_EQ(pasted.status, 0) << pasted.err;
  EXPECT_EQ(pasted.out.size(), outgoing.size());
  EXPECT_TRUE(pasted.out == outgoing);

  const std::string incoming = "from wl-copy " + large_text(3 << 20);
  auto owner = copy(incoming);
  EXPECT_TRUE(page_eventually_reads(incoming));
}

TEST_P(WaylandClipboard, TextFromAnotherClientReachesThePage) {
  const std::string text = "\xC3\xA9t\xC3\xA9 \xE2\x98\x83";
  auto owner = copy(text);
  EXPECT_TRUE(page_eventually_reads(text));
  // The page's own text replaces it; wl-copy gives up and ends.
  page_->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":"mine"})");
  EXPECT_EQ(page_reads(), clip_value("mine"));
  EXPECT_EQ(owner->wait(5s), 0);
  EXPECT_EQ(paste().out, "mine");
}

TEST_P(WaylandClipboard, NoTextOnTheClipboardReadsAsEmptyWithADebugLine) {
  EXPECT_EQ(page_reads(), clip_value(""));  // nobody owns the selection
  EXPECT_TRUE(stub_.process->wait_for_out("clipboard get_text \u2014 returning empty"));

  auto owner = copy("\x89PNG not really", "image/png");  // an image only
  EXPECT_TRUE(page_reads_until_logged("error=the clipboard holds no text")) << stub_.process->out();
}

// Hostile owners: one that streams without end costs at most the page's message limit of memory
// and reads as empty; one that never answers reads as empty after the wait. Either way the stub
// goes on serving the clipboard.
TEST_P(WaylandClipboard, AnOwnerThatNeverStopsOrNeverAnswersReadsAsEmpty) {
  {
    ScriptedClipboardOwner endless(sway_.socket_path(), ScriptedClipboardOwner::Mode::Endless);
    EXPECT_TRUE(page_reads_until_logged("larger than a page can receive"));
    EXPECT_GE(endless.bytes_taken(), std::size_t{64} << 20);
  }
  {
    ScriptedClipboardOwner silent(sway_.socket_path(), ScriptedClipboardOwner::Mode::Silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(page_reads_until_logged("did not answer in time"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);  // the 4 s wait for an answer
  }
  page_->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":"still here"})");
  EXPECT_EQ(page_reads(), clip_value("still here"));
  EXPECT_EQ(paste().out, "still here");
}

// A client that asks for paste after paste and reads none costs the stub a bounded number of
// writer threads and descriptors: the pastes over the limit are refused at once with an empty
// pipe, the others still get the whole text, and pastes work again afterwards.
TEST_P(WaylandClipboard, PastesBeyondTheWriterLimitAreRefused) {
  const std::string text = large_text(1 << 20);  // more than a pipe holds: writers wait on readers
  page_->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":)" + json_string(text) + "}");
  EXPECT_EQ(page_reads(), clip_value(text));
  const pid_t stub = stub_.process->pid();
  const int threads_before = threads_of(stub);
  const std::size_t fds_before = fds_of(stub);

  constexpr std::size_t kLimit = 8;
  constexpr std::size_t kAsked = kLimit + 4;
  ScriptedPaster paster(sway_.socket_path());
  paster.ask(kAsked);
  EXPECT_TRUE(stub_.process->wait_for_out_if([](const std::string& out) {
    return count(out, "paste refused: too many pastes in progress limit=8") >= kAsked - kLimit;
  })) << stub_.process->out();
  EXPECT_LE(threads_of(stub), threads_before + static_cast<int>(kLimit));
  EXPECT_LE(fds_of(stub), fds_before + kLimit);

  // The compositor hands the requests on in order: the last ones are those refused.
  for (std::size_t i = kLimit; i < kAsked; ++i) EXPECT_EQ(paster.read(i).size(), 0u) << i;
  for (std::size_t i = 0; i < kLimit; ++i) {
    const std::string pasted = paster.read(i);
    EXPECT_EQ(pasted.size(), text.size()) << i;
    EXPECT_TRUE(pasted == text) << i;
  }
  const RunResult again = paste();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out == text);
}

// The connection and the clipboard in this process, on a headless sway of the test's own.
class WaylandInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = scoped_env(sway_.env());
    auto opened = WaylandConnection::open();
    ASSERT_TRUE(opened) << opened.error().message;
    connection_ = *opened;
  }

  HeadlessCompositor sway_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;  // put back once the test ends
  std::shared_ptr<WaylandConnection> connection_;
};

// Each sync's answer comes on a queue of its caller's own: threads syncing at once, while the
// event thread reads, dispatches and flushes the others' requests, all get theirs, none waiting
// out its timeout, even with every listener set late.
TEST_F(WaylandInProcess, EverySyncGetsItsAnswer) {
  connection_->start();
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "listeners set late" : "listeners set at once");
    g_late_callback_listeners = late;
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < (late ? 10 : 200); ++i) {
          if (!connection_->sync(3s)) ++failed;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    g_late_callback_listeners = false;
    EXPECT_EQ(failed, 0);
  }
  connection_->stop();
}

// A sync also stands for the events the compositor sent before its answer: once it returns, the
// new output's announcement has reached the watch. After the watch is dropped, none does.
TEST_F(WaylandInProcess, AnnouncementsReachTheWatchWhileItLives) {
  std::atomic<int> outputs{0};
  auto watch = connection_->on_global(
      [&](const WaylandGlobal& global) {
        if (global.interface == "wl_output") ++outputs;
      },
      [](std::uint32_t) {});
  connection_->start();
  ASSERT_EQ(sway_.swaymsg({"create_output"}), 0);
  ASSERT_TRUE(connection_->sync(5s));
  EXPECT_EQ(outputs, 1);
  watch = {};
  ASSERT_EQ(sway_.swaymsg({"create_output"}), 0);
  ASSERT_TRUE(connection_->sync(5s));
  EXPECT_EQ(outputs, 1);
  connection_->stop();
}

// Another client takes the selection; the compositor has told our source it is cancelled, but
// nothing has dispatched that yet (the event thread is not running). Our old text must not be
// answered: the read asks the compositor first, and gets the new owner's text.
TEST_F(WaylandInProcess, TextAnotherClientReplacedIsNotAnsweredFromMemory) {
  auto clipboard = DataControlClipboard::open(connection_, 2s);
  ASSERT_TRUE(clipboard) << clipboard.error().message;
  ASSERT_TRUE((*clipboard)->set_text("ours"));
  EXPECT_EQ((*clipboard)->get_text().value_or("error"), "ours");
  ScriptedClipboardOwner theirs(sway_.socket_path(), ScriptedClipboardOwner::Mode::Text,
                                "theirs \xE2\x9C\x93");
  const auto text = (*clipboard)->get_text();
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(*text, "theirs \xE2\x9C\x93");
}

}  // namespace
