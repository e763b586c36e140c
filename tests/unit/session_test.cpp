// Sessions over real loopback sockets, driving a recording injector.
#include "main/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/logging.h"
#include "support/ws_client.h"
#include "wire/host_gate.h"

namespace net = boost::asio;
using net::ip::tcp;
using testing_support::WsClient;
using namespace std::chrono_literals;

namespace {

std::string host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Turns each desktop call into a line of text, so a test can compare what reached the injector
// with a plain list of strings. The desktop loop and the sessions call it while the test thread
// sets its switches and reads its lists, so the shared state sits behind mutex_, and changed_ is
// signalled on every recorded call and every hold switch.
class RecordingInjector final : public Injector {
 public:
  Result<void> mouse_move(float x, float y) override {
    return input(fmt::format("move {} {}", x, y));
  }
  Result<void> mouse_button(PointerButton b, bool down, float x, float y) override {
    return input(fmt::format("button {} {} {} {}", to_string(b), down, x, y));
  }
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override {
    return input(fmt::format("wheel {} {} {} {}", dx, dy, x, y));
  }
  // The delay is counted from the moment input() returns, so time spent held inside the call is
  // not part of it. A call that fails still sets the delay, while one that throws leaves
  // keys_open_at_ as it was.
  Result<void> key(std::uint32_t usage, bool down, KeyMods mods) override {
    auto keyed = input(fmt::format("key {} {} {}", usage, down, debug_string(mods)));
    std::lock_guard lock(mutex_);
    if (key_delay_.count() > 0) keys_open_at_ = std::chrono::steady_clock::now() + key_delay_;
    return keyed;
  }
  // Answers from a constant and records nothing, so a key refused for having no key leaves no
  // trace in calls().
  [[nodiscard]] bool has_key(std::uint32_t usage) const noexcept override {
    return usage != kNoKey;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point keys_open_at() const noexcept override {
    std::lock_guard lock(mutex_);
    return keys_open_at_;
  }
  // The text is stored before the call is recorded, so a call told to fail has still changed
  // clip_. The inner block ends the lock first because record() takes the same mutex, which is not
  // recursive. The recorded number is the length in bytes of UTF-8: "héllo" gives 6.
  Result<void> clip_set_text(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      clip_ = text;
    }
    return record(fmt::format("clip_set {}", text.size()));
  }
  Result<std::string> clip_get_text() override {
    {
      std::unique_lock lock(mutex_);
      // The wait comes before the recording, unlike in input(): a held clipboard read does not
      // show in calls() until it is let go. Tests that count calls while the clipboard is held
      // rely on this.
      changed_.wait(lock, [&] { return !hold_clipboard_; });
    }
    if (auto r = record("clip_get"); !r) return std::unexpected(r.error());
    std::lock_guard lock(mutex_);
    return clip_;
  }
  Result<void> release_all() override {
    // The counter goes up before the call is recorded, so whoever sees "release_all" in calls()
    // also finds the raised count.
    ++interruptions_;
    return record("release_all");
  }
  Result<void> shutdown() override {
    ++interruptions_;
    return record("shutdown");
  }
  // One call per character; while typing is held, each character waits inside the call.
  Result<void> begin_text(std::u32string_view characters) override {
    std::lock_guard lock(mutex_);
    text_left_ = characters.size();
    return {};
  }
  Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) override {
    // Writes the code point with at least four hex digits: 'a' becomes "type U+0061", and a
    // character beyond them "type U+1F600". `rest` must not be empty, since its first character is
    // the one typed.
    if (auto r = record(fmt::format("type U+{:04X}", static_cast<std::uint32_t>(rest.front())));
        !r) {
      return std::unexpected(r.error());
    }
    std::unique_lock lock(mutex_);
    // Counted only after record() has accepted the character. A character that failed or threw
    // stays in text_left_, so end_text() then sees the text as stopped.
    --text_left_;
    changed_.wait(lock, [&] { return !hold_typing_; });
    return std::nullopt;
  }
  [[nodiscard]] std::chrono::milliseconds text_pause() const noexcept override {
    std::lock_guard lock(mutex_);
    return text_pause_;
  }
  // A text that ends before its last character was stopped.
  Result<std::chrono::milliseconds> end_text(bool) override {
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      // Resetting to zero makes the next call start clean: a second end_text() without a
      // begin_text() finds 0 and records nothing. With 1000 characters begun and one typed, 999
      // are left, so "type stopped" is recorded.
      stopped = std::exchange(text_left_, 0) > 0;
    }
    if (stopped) {
      if (auto r = record("type stopped"); !r) return std::unexpected(r.error());
    }
    return std::chrono::milliseconds{0};
  }
  // An atomic read that needs no mutex_, so it answers at once even while another thread holds the
  // lock.
  [[nodiscard]] std::uint64_t interruptions() const noexcept override { return interruptions_; }

  void hold_typing(bool hold) {
    std::lock_guard lock(mutex_);
    hold_typing_ = hold;
    changed_.notify_all();
  }
  /// The pause after each typed character, which a stop ends early.
  void pause_typing(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    text_pause_ = pause;
  }
  /// Pointer and key calls wait inside the injector while held, as on a desktop that stopped
  /// answering; each is recorded before it waits.
  void hold_input(bool hold) {
    std::lock_guard lock(mutex_);
    hold_input_ = hold;
    changed_.notify_all();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Compares the whole line, not a prefix: count("release_all") works because that line has no
  // arguments, whereas count("move") would find nothing.
  int count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  /// Calls starting with `prefix` throw from inside the injector.
  void throw_on(std::string prefix) {
    std::lock_guard lock(mutex_);
    throw_prefix_ = std::move(prefix);
  }
  // One failure is armed at a time: a second call replaces both the prefix and the error, so the
  // earlier prefix succeeds again. It stays armed for each later call that matches, including the
  // release made when a session ends.
  void fail_with(std::string prefix, Error error) {
    std::lock_guard lock(mutex_);
    fail_prefix_ = std::move(prefix);
    failure_ = std::move(error);
  }
  void hold_clipboard(bool hold) {
    std::lock_guard lock(mutex_);
    hold_clipboard_ = hold;
    changed_.notify_all();
  }
  // `n` counts from the creation of the injector, not from this call, so a test that has already
  // seen 3 calls waits for 4 to get one more. Returns false if the deadline passes first.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return calls_.size() >= n; });
  }
  /// Key calls end a key delay this long after they return.
  void key_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    key_delay_ = delay;
  }
  /// When each recorded call was made, in the order of calls().
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

  /// The usage has_key says has no key.
  static constexpr std::uint32_t kNoKey = 0x66;

 private:
  // Shared path of pointer and key calls. Recording first lets a test wait until a call is known
  // to be inside the injector and only then act. The lock is taken again for the wait, which
  // releases it while blocked, so calls() and hold_input() go on working. A call set to throw
  // leaves from record() and never waits.
  Result<void> input(std::string call) {
    auto recorded = record(std::move(call));
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !hold_input_; });
    return recorded;
  }
  // The call is stored, timed and announced before any failure is produced, so failing and
  // throwing calls also appear in calls(). Both lists grow under one lock, which keeps times_[i]
  // the moment of calls_[i]. If both prefixes match, the exception wins.
  Result<void> record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    times_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
    // An empty prefix means the switch is off. The check is needed because every string starts
    // with the empty string.
    if (!throw_prefix_.empty() && call.starts_with(throw_prefix_))
      throw std::runtime_error("injector blew up");
    if (!fail_prefix_.empty() && call.starts_with(fail_prefix_)) return std::unexpected(failure_);
    return {};
  }
  // Guards the other fields except interruptions_, which is atomic. It is mutable so that the
  // const readers can lock it.
  mutable std::mutex mutex_;
  // Shared by waiters with different conditions, such as call counts and the three holds, so
  // changes are announced with notify_all: waking one thread could pick a waiter whose condition
  // is still false.
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::string clip_;
  std::string fail_prefix_;
  std::string throw_prefix_;
  // Returned only while fail_prefix_ is not empty, so this initial value never reaches a caller.
  Error failure_{""};
  bool hold_clipboard_ = false;
  bool hold_typing_ = false;
  bool hold_input_ = false;
  std::size_t text_left_ = 0;
  std::chrono::milliseconds text_pause_{0};
  std::chrono::milliseconds key_delay_{0};
  std::chrono::steady_clock::time_point keys_open_at_{};
  std::atomic<std::uint64_t> interruptions_{0};
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Accepts connections on 127.0.0.1:0 and runs one session per connection, as the stub does.
class SessionServer {
 public:
  explicit SessionServer(bool allow_all = false) {
    unsetenv("DISPLAY");  // the greeting's probe then answers without any display
    // The loop shares the injector with the test, which steers it through injector(). The fields
    // of shared_ are filled before the accept loop is spawned, as the first connection may be
    // handed them at once.
    shared_.desktop = DesktopLoop::start(injector_, true).value();
    shared_.greetings = std::make_shared<GreetingReports>(kGreetingPatience);
    shared_.allowlist = std::make_shared<const OriginAllowlist>(build_origin_allowlist({}));
    shared_.allow_all_origins = allow_all;
    acceptor_.open(tcp::v4());
    // Port 0 lets the system choose a free port, so tests can run side by side. The real number is
    // read back from the bound socket below, and the Host header of each request must carry it.
    acceptor_.bind(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Comes last, once the port is known and shared_ is complete. A page that connects before the
    // coroutine runs waits in the listen queue.
    net::co_spawn(accept_strand_, accept_loop(), net::detached);
  }
  // Pages close before the server goes: let their sessions finish, then stop in the stub's order.
  ~SessionServer() {
    {
      std::unique_lock lock(mutex_);
      // Compares with started_ rather than a fixed number, so a test need not say how many pages
      // it opened. After 10 seconds the wait gives up, and stopping the pool below abandons what
      // is still running.
      changed_.wait_for(lock, 10s, [&] { return ended_.size() >= started_; });
    }
    // On the accept loop's strand: an acceptor is not to be closed while another thread starts
    // its next accept, which a session that ended at once makes likely.
    std::promise<void> closed;
    net::post(accept_strand_, [&] {
      acceptor_.close();
      closed.set_value();
    });
    // Stopping the pool before the posted close has run could drop that handler, and the acceptor
    // would still be open. The promise lives on this stack frame, so the wait also keeps it alive
    // for the handler.
    closed.get_future().wait();
    workers_.stop();
    // The completion handlers below write to ended_ and mutex_, which are destroyed before
    // workers_ because they are declared after it. Joining here makes sure that no handler still
    // runs by then.
    workers_.join();
    // Only after the join, when no session is left on the pool to hand the desktop loop more work.
    shared_.desktop->stop();
  }

  std::uint16_t port() const { return port_; }
  RecordingInjector& injector() { return *injector_; }
  /// Waits until `n` sessions have ended; returns their outermost error texts ("" for success).
  std::vector<std::string> wait_ended(std::size_t n, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return ended_.size() >= n; });
    return ended_;
  }

 private:
  // Gives each connection its own strand and spawns its session there without awaiting it, so the
  // next page is accepted while earlier ones run. Any accept error ends the loop; closing the
  // acceptor in the destructor is what normally causes it.
  net::awaitable<void> accept_loop() {
    for (;;) {
      auto strand = net::make_strand(workers_);
      auto [ec, socket] =
          co_await acceptor_.async_accept(strand, net::as_tuple(net::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        // Counted before the session is spawned, so ended_ can never overtake started_ and the
        // destructor does not take a session that is just starting for one that has ended.
        ++started_;
      }
      net::co_spawn(strand, run_session(std::move(socket), shared_),
                    [this](std::exception_ptr, Result<void> r) {
                      std::lock_guard lock(mutex_);
                      // A success is stored as an empty string and a failure as its outermost
                      // message alone, which is what the tests compare.
                      ended_.push_back(r ? "" : r.error().message);
                      changed_.notify_all();
                    });
    }
  }

  // One thread, as the stub's network loop: the greeting reports are that thread's alone.
  net::thread_pool workers_{1};
  // The acceptor is built on this strand, and both need workers_, so the three must stay declared
  // in this order.
  net::strand<net::thread_pool::executor_type> accept_strand_ = net::make_strand(workers_);
  tcp::acceptor acceptor_{accept_strand_};
  std::uint16_t port_ = 0;
  std::shared_ptr<RecordingInjector> injector_ = std::make_shared<RecordingInjector>();
  SessionShared shared_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ended_;
  std::size_t started_ = 0;
};

// The full greeting, compared byte for byte, so a change of version, capabilities or key order
// shows up here. x11_inject is false because the server removes DISPLAY. The closing "os" part is
// also what exchange() looks for as the end of a greeting.
constexpr std::string_view kBlockedHello =
    R"({"kind":"rc-hello","version":"0.2.2","caps":["mouse","keyboard","clipboard","text"],)"
    R"("permissions":{"accessibility":null,"input_monitoring":null,"x11_inject":false,)"
    R"("windows_input":null,"os":"linux"}})";

// The set-up runs once per test suite, and Handshake inherits it as a second suite in the same
// process. The once_flag keeps logging from being initialised twice.
class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag installed;
    std::call_once(installed, [] { logging::init_logging("off"); });
  }
};

// Covers one message of each plain kind. The unknown field "t" is ignored, a missing "dy" arrives
// as 0 ("wheel -1.5 0 0 0"), and modifiers not named are false. The numbers are exact in binary,
// so they print as they were sent.
TEST_F(Session, GreetsThenForwardsEachMessageUnchangedAndInOrder) {
  SessionServer server;
  auto page = WsClient::connect(server.port());
  EXPECT_EQ(page->read_text(), kBlockedHello);
  page->send_text(R"({"kind":"rc-mouse-move","x":0.25,"y":1,"t":7})");
  page->send_text(R"({"kind":"rc-mouse-button","button":"right","down":true,"x":-3,"y":0.5})");
  page->send_text(R"({"kind":"rc-mouse-wheel","dx":-1.5,"x":0,"y":0})");
  page->send_text(R"({"kind":"rc-key","usage":4,"down":false,"mods":{"ctrl":true}})");
  page->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":"h\u00e9llo"})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  EXPECT_EQ(page->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":"héllo"})");
  page->send_text(R"({"kind":"rc-release-all"})");
  page->close();
  // Waiting for the end first matters: the last of the two "release_all" entries comes from the
  // session's own end, the first from the page's message. Reading calls() earlier could miss it.
  EXPECT_EQ(server.wait_ended(1), std::vector<std::string>{""});
  EXPECT_EQ(server.injector().calls(),
            (std::vector<std::string>{
                "move 0.25 1", "button Right true -3 0.5", "wheel -1.5 0 0 0",
                "key 4 false KeyMods { shift: false, ctrl: true, alt: false, meta: false }",
                "clip_set 6", "clip_get", "release_all", "release_all"}));
}

// Four kinds of bad input are sent: broken JSON, a missing field, a kind in the wrong letter case
// and a large binary frame. The first read_text() only takes the greeting out of the way.
TEST_F(Session, MalformedMessagesAndBinaryFramesGetNoReplyAndTheSessionGoesOn) {
  SessionServer server;
  auto page = WsClient::connect(server.port());
  page->read_text();
  page->send_text("{");
  page->send_text(R"({"kind":"rc-mouse-move","x":1})");
  page->send_text(R"({"kind":"RC-MOUSE-MOVE","x":1,"y":1})");
  page->send_binary(std::string(100000, '\x01'));
  page->send_text(R"({"kind":"rc-clip-request"})");
  // Had any of the above been answered, that answer would arrive first.
  EXPECT_EQ(page->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":""})");
  EXPECT_EQ(server.injector().calls(), std::vector<std::string>{"clip_get"});
}

TEST_F(Session, InjectorFailureIsReportedWithTheOutermostMessageOnly) {
  SessionServer server;
  server.injector().fail_with("move",
                              Error{"unable to move the mouse"}.context("move_mouse failed"));
  auto page = WsClient::connect(server.port());
  page->read_text();
  page->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  // The inner text "unable to move the mouse" must not appear: context() wraps it, and the page is
  // given the outer message only.
  EXPECT_EQ(page->read_text(),
            R"({"kind":"rc-error","code":"inject_failed","message":"move_mouse failed"})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  EXPECT_EQ(page->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":""})");
  // A release that went wrong is the page's to know, like any other call.
  server.injector().fail_with(
      "release_all", Error{"XTest refused"}.context("release_all: 1 of 3 releases failed"));
  page->send_text(R"({"kind":"rc-release-all"})");
  // Arming "release_all" has replaced the failure armed for "move". The release made when the page
  // leaves fails as well, but this test does not look at it.
  EXPECT_EQ(
      page->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"release_all: 1 of 3 releases failed"})");
}

TEST_F(Session, PermissionRequestIsAnsweredWithAFreshReport) {
  SessionServer server;
  auto page = WsClient::connect(server.port());
  page->read_text();
  page->send_text(R"({"kind":"rc-request-permissions","extra":[1,2]})");
  EXPECT_EQ(
      page->read_text(),
      R"({"kind":"rc-permissions","permissions":{"accessibility":null,"input_monitoring":null,)"
      R"("x11_inject":false,"windows_input":null,"os":"linux"}})");
  // The report is made without any recorded injector call, and the unknown field "extra" does not
  // get the request dropped.
  EXPECT_TRUE(server.injector().calls().empty());
}

TEST_F(Session, PingIsAnsweredOnceWithTheSamePayload) {
  SessionServer server;
  auto page = WsClient::connect(server.port());
  page->read_text();
  page->send_ping("abc");
  page->send_text(R"({"kind":"rc-clip-request"})");
  page->read_text();  // the pong, if any, arrives before this reply
  EXPECT_EQ(page->pongs(), "abc");
}

// Leaves once with a Close and once by dropping the connection, which end the session as a success
// and as a read failure. The two results are counted rather than compared in order, since the
// sessions may end in either order.
TEST_F(Session, ReleasesExactlyOnceHoweverAGreetedPageLeaves) {
  SessionServer server;
  auto closing = WsClient::connect(server.port());
  closing->read_text();
  closing->close();
  auto dropping = WsClient::connect(server.port());
  dropping->read_text();
  dropping->drop();
  const auto ended = server.wait_ended(2);
  ASSERT_EQ(ended.size(), 2U);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), ""), 1);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), "WebSocket read failed"), 1);
  EXPECT_EQ(server.injector().count("release_all"), 2);
}

TEST_F(Session, ASlowClipboardCallDoesNotHoldUpAnotherPage) {
  SessionServer server;
  server.injector().hold_clipboard(true);
  auto slow = WsClient::connect(server.port());
  slow->read_text();
  slow->send_text(R"({"kind":"rc-clip-request"})");
  auto fast = WsClient::connect(server.port());
  fast->read_text();
  for (int i = 0; i < 20; ++i) fast->send_text(R"({"kind":"rc-mouse-move","x":0,"y":0})");
  fast->send_text(R"({"kind":"rc-release-all"})");
  // 21 is the 20 moves plus the release, all from the second page. The held clipboard read is not
  // among them, as it is recorded only after the hold ends, so the count cannot be reached with
  // its help.
  EXPECT_TRUE(server.injector().wait_for_calls(21));
  server.injector().hold_clipboard(false);
  EXPECT_EQ(slow->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":""})");
}

// A desktop that stopped answering holds the desktop loop, never the network loop: while one
// page's move is stuck inside the injector, another page is greeted, told at once that a usage
// has no key, has its malformed messages dropped and its permissions answered; the stuck move is
// made once the desktop answers, and the other page's input after it.
TEST_F(Session, ADesktopCallThatHangsHoldsBackNoOtherPagesGreetingOrAnswers) {
  SessionServer server;
  server.injector().hold_input(true);
  // Let go however the test ends: the desktop loop is joined when the server goes.
  const std::unique_ptr<RecordingInjector, void (*)(RecordingInjector*)> let_go(
      &server.injector(), [](RecordingInjector* i) { i->hold_input(false); });
  auto stuck = WsClient::connect(server.port());
  stuck->read_text();
  stuck->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  // Fatal on failure, since the rest means nothing unless the desktop loop is really blocked. The
  // call is recorded before it waits, so the count of 1 is reached while the hold is on.
  ASSERT_TRUE(server.injector().wait_for_calls(1));

  auto other = WsClient::connect(server.port());
  EXPECT_EQ(other->read_text(), kBlockedHello);
  const std::string no_key =
      fmt::format(R"({{"kind":"rc-key","usage":{},"down":true}})", RecordingInjector::kNoKey);
  other->send_text(no_key);
  // kNoKey is 0x66, sent as decimal 102 and reported back as 0x0066. The answer can arrive now
  // only because it does not need the blocked desktop loop.
  EXPECT_EQ(
      other->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0066"})");
  other->send_text("{");
  other->send_text(R"({"kind":"rc-mouse-move","x":1})");
  other->send_text(R"({"kind":"rc-request-permissions"})");
  EXPECT_TRUE(other->read_text().starts_with(R"({"kind":"rc-permissions",)"));
  other->send_text(R"({"kind":"rc-mouse-move","x":0,"y":0})");
  // The second page's move has been sent but cannot have been made: the list still holds the stuck
  // call alone, which shows that desktop calls run one after another.
  EXPECT_EQ(server.injector().calls(), std::vector<std::string>{"move 0.5 0.5"});

  server.injector().hold_input(false);
  ASSERT_TRUE(server.injector().wait_for_calls(2));
  EXPECT_EQ(server.injector().calls(), (std::vector<std::string>{"move 0.5 0.5", "move 0 0"}));
  stuck->close();
  other->close();
  EXPECT_EQ(server.wait_ended(2), (std::vector<std::string>{"", ""}));
}

// The key delay after a key holds back the next key event, whichever page sends it, on a timer
// of the desktop loop: the pages' pointer input goes on meanwhile, the key's own page's too (a
// session does not pace its own messages).
TEST_F(Session, AKeysDelayHoldsBackTheNextKeyButNoPagesPointerInput) {
  SessionServer server;
  constexpr auto kDelay = 400ms;
  server.injector().key_delay(kDelay);
  auto typing = WsClient::connect(server.port());
  typing->read_text();
  auto keying = WsClient::connect(server.port());
  keying->read_text();
  auto pointing = WsClient::connect(server.port());
  pointing->read_text();
  typing->send_text(R"({"kind":"rc-key","usage":4,"down":true})");
  typing->send_text(R"({"kind":"rc-mouse-move","x":0,"y":0})");
  // The first key must have reached the injector before the second page sends its own, or the two
  // keys could arrive in the other order and the checks on calls[0] and calls[3] would fail.
  ASSERT_TRUE(server.injector().wait_for_calls(1));
  keying->send_text(R"({"kind":"rc-key","usage":5,"down":true})");
  pointing->send_text(R"({"kind":"rc-mouse-move","x":1,"y":1})");
  ASSERT_TRUE(server.injector().wait_for_calls(4));
  const auto calls = server.injector().calls();
  const auto times = server.injector().times();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_TRUE(calls[0].starts_with("key 4 true"));
  // The two moves in either order, both before the second key.
  EXPECT_EQ((std::set<std::string>{calls[1], calls[2]}),
            (std::set<std::string>{"move 0 0", "move 1 1"}));
  EXPECT_TRUE(calls[3].starts_with("key 5 true"));
  // Holds without any tolerance: times[0] is taken when the first key is recorded, and the delay
  // starts a little later, when that call returns. The gap can only be longer than 400 ms, never
  // shorter.
  EXPECT_GE(times[3] - times[0], kDelay);
}

// A client that writes the protocol's bytes itself, as a hostile page's socket can; after the
// handshake it reads nothing and answers nothing.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) {
    socket_.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
    send("GET / HTTP/1.1\r\nHost: " + host(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Origin: https://quorvane.app\r\n\r\n");
    net::streambuf response;
    // Waits for the blank line that ends the response headers. Bytes of the greeting read along
    // with them are lost with the local buffer, which does no harm as nothing later is read from
    // this peer.
    net::read_until(socket_, response, "\r\n\r\n");
  }
  void send(const std::string& bytes) { net::write(socket_, net::buffer(bytes)); }
  /// A masked client frame with a zero mask key, so `payload` goes out as it is.
  static std::string frame(std::uint8_t opcode, std::uint64_t length,
                           std::string_view payload = {}) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    if (length < 126) {
      f.push_back(static_cast<char>(0x80 | length));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      // Writes the length as eight bytes, highest first. For 16 MiB, which is 0x01000000, the
      // bytes are 00 00 00 00 01 00 00 00; the cast keeps the low eight bits of each shift.
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(length >> shift));
    }
    f.append(4, '\0');
    f.append(payload);
    return f;
  }

 private:
  // Must stay above socket_, which is built on it and has to be destroyed first.
  net::io_context ioc_;
  tcp::socket socket_{ioc_};
};

TEST_F(Session, AnExceptionInsideTheInjectorIsAnErrorAndTheSessionGoesOn) {
  SessionServer server;
  server.injector().throw_on("key");
  auto page = WsClient::connect(server.port());
  page->read_text();
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true})");
  // The exception text follows a fixed prefix, and the connection stays usable: the clipboard
  // request below is still answered and the session ends with success after the Close.
  EXPECT_EQ(
      page->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"unexpected exception: injector blew up"})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  EXPECT_EQ(page->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":""})");
  page->close();
  EXPECT_EQ(server.wait_ended(1), std::vector<std::string>{""});
  EXPECT_EQ(server.injector().count("release_all"), 1);
}

TEST_F(Session, AFrameOfExactly16MiBIsReadAndOneByteMoreEndsTheSession) {
  SessionServer server;
  constexpr std::uint64_t k16MiB = 16 * 1024 * 1024;
  RawPeer at_limit(server.port());
  // The frame is binary, so it gets no reply. That it was read to its end shows only through the
  // move sent behind it, which reaches the injector.
  at_limit.send(RawPeer::frame(0x2, k16MiB) + std::string(k16MiB, 'b'));
  const std::string move = R"({"kind":"rc-mouse-move","x":0,"y":0})";
  at_limit.send(RawPeer::frame(0x1, move.size(), move));
  EXPECT_TRUE(server.injector().wait_for_calls(1));
  EXPECT_EQ(server.injector().calls(), std::vector<std::string>{"move 0 0"});

  // Only the header and a little of the payload: the rest is never needed to end the session.
  RawPeer above(server.port());
  above.send(RawPeer::frame(0x2, k16MiB + 1) + std::string(4096, 'b'));
  // The first peer is still connected here, so the single ended session is the one above the
  // limit, and the single release_all below belongs to it as well.
  EXPECT_EQ(server.wait_ended(1), std::vector<std::string>{"WebSocket read failed"});
  EXPECT_EQ(server.injector().count("release_all"), 1);
}

TEST_F(Session, InvalidUtf8EndsTheSessionWhenThePeerNeverAnswersTheClose) {
  SessionServer server;
  RawPeer silent(server.port());
  const auto sent = std::chrono::steady_clock::now();
  // The byte 0xFF never occurs in UTF-8, so the text frame is invalid from its first byte.
  silent.send(RawPeer::frame(0x1, 2, "\xFF\xFE"));
  // The 20 seconds leave room for the session to give up on a peer that never answers its Close;
  // the default of 10 is not used here. The time it really took is printed, not checked.
  EXPECT_EQ(server.wait_ended(1, 20s), std::vector<std::string>{"WebSocket read failed"});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  std::printf("session of a silent peer ended %lld ms after its invalid frame\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(server.injector().count("release_all"), 1);
}

// Which part of the stub answers a request: the upgrade check (our own 400), the Host gate, the
// origin gate (403s), or nobody (the page is greeted).
enum class Decided { Upgrade, Host, Origin, Greeted };

// The optional fields come last and in the order the table fills them by position. A case that
// needs only allow_all must therefore repeat the defaults before it.
struct HandshakeCase {
  // Becomes part of the test's name, so it must be unique in the table and use only letters,
  // digits and underscores, as GoogleTest requires.
  const char* name;
  /// Header edits on a request a page of the built-in allowlist sends: a value replaces the
  /// header, nullopt removes it. "{port}" stands for the stub's port.
  std::vector<std::pair<std::string, std::optional<std::string>>> edits;
  const char* status_line;
  Decided decided;
  const char* reason = "";  // the upgrade check's reason, for Decided::Upgrade
  std::string request_line = "GET / HTTP/1.1";
  std::string extra_headers = "";  // sent as they are, after the others
  bool allow_all = false;
};

// GoogleTest finds this through the argument's type and prints a case by its name when a test
// fails, instead of a dump of the object's bytes.
void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

// The number put in holds no "{port}", so each round removes one and the loop ends. The 6 is the
// length of the placeholder.
std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
    text.replace(at, 6, std::to_string(port));
  return text;
}

// Starts from a request that is accepted and applies the edits in turn. Names are matched exactly,
// including letter case. The port is filled in at the very end, so the placeholder also works in
// extra_headers.
std::string upgrade_request(const HandshakeCase& c, std::uint16_t port) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:{port}"},    {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"}, {"Origin", "https://quorvane.app"}};
  for (const auto& [name, value] : c.edits) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == name; });
    if (!value) {
      // A removal must name one of the default headers, because erase() needs a valid position. A
      // header that is to be sent twice goes into extra_headers, since an edit replaces the
      // existing one.
      headers.erase(it);
    } else if (it != headers.end()) {
      it->second = *value;
    } else {
      headers.emplace_back(name, *value);
    }
  }
  std::string request = c.request_line + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  return with_port(request + c.extra_headers + "\r\n", port);
}

// Everything the stub sends back until it closes, or until the end of its greeting.
std::string exchange(std::uint16_t port, const std::string& request) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  const timeval limit{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  net::write(socket, net::buffer(request));
  std::string reply;
  std::array<char, 4096> chunk{};
  boost::system::error_code ec;
  // A refused request ends with the connection closing, which sets ec. A greeted one stays open,
  // so the loop must recognise the last bytes of the greeting, or it would wait for more. On an
  // error read_some() returns 0 and the last append adds nothing.
  while (!ec && !reply.ends_with(R"("os":"linux"}})")) {
    reply.append(chunk.data(), socket.read_some(net::buffer(chunk), ec));
  }
  return reply;
}

class Handshake : public Session, public ::testing::WithParamInterface<HandshakeCase> {};

// Each gate has its own answer, so comparing the reply tells which one decided. The cases that
// break both the key and the Host or Origin expect the upgrade check's 400, which pins that check
// before the two gates.
TEST_P(Handshake, IsDecidedByTheRightGate) {
  const HandshakeCase& c = GetParam();
  SessionServer server(c.allow_all);
  const std::string reply = exchange(server.port(), upgrade_request(c, server.port()));
  EXPECT_TRUE(reply.starts_with(std::string(c.status_line) + "\r\n")) << reply;
  switch (c.decided) {
    case Decided::Upgrade:
      EXPECT_EQ(reply, std::string(c.status_line) +
                           "\r\nSec-WebSocket-Version: 13\r\n\r\nrc-stub: not a WebSocket "
                           "upgrade request: " +
                           c.reason + "\n");
      break;
    case Decided::Host:
      // The expected text comes from the function in the wire code, as it depends on the port; the
      // other refusals are fixed strings.
      EXPECT_EQ(reply, host_rejected_response(server.port()));
      break;
    case Decided::Origin:
      EXPECT_EQ(reply, "HTTP/1.1 403 Forbidden\r\n\r\nrc-stub: origin not allowed\n");
      break;
    case Decided::Greeted:
      EXPECT_TRUE(reply.ends_with(kBlockedHello)) << reply;
      break;
  }
  // A refused request never becomes a session: nothing to release. The greeted client leaves
  // without a Close.
  const bool greeted = c.decided == Decided::Greeted;
  // By now exchange() has returned and its socket is closed, so a greeted session ends with a
  // failed read. A refused request also counts as one ended session, under the handshake's own
  // error text.
  EXPECT_EQ(server.wait_ended(1), std::vector<std::string>{greeted ? "WebSocket read failed"
                                                                   : "WebSocket handshake failed"});
  EXPECT_EQ(server.injector().count("release_all"), greeted ? 1 : 0);
}

constexpr const char* kBadKey = "Sec-WebSocket-Key must be one key of 16 bytes in base64";
// The key cases turn on base64 lengths: 24 characters stand for 18 bytes, less one for each "=".
// Two signs give the required 16, one gives 17, and 20 characters without any give 15. In
// "two_keys" and "two_hosts" each value would pass alone; it is the repetition that is refused.
const HandshakeCase kHandshakes[] = {
    {"allowed_page", {}, "HTTP/1.1 101 Switching Protocols", Decided::Greeted},
    {"token_lists_and_letter_case",
     {{"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "WebSocket"},
      {"Origin", "HTTPS://WWW.QUORVANE.APP"}},
     "HTTP/1.1 101 Switching Protocols",
     Decided::Greeted},
    // An empty key is what the WebSocket layer lets through: it must not skip the gates.
    {"empty_key_foreign_origin",
     {{"Sec-WebSocket-Key", ""}, {"Origin", "https://evil.example"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"empty_key_foreign_host",
     {{"Sec-WebSocket-Key", ""}, {"Host", "evil.example:{port}"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"empty_key_all_origins_allowed",
     {{"Sec-WebSocket-Key", ""}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey,
     "GET / HTTP/1.1",
     "",
     true},
    {"missing_key_foreign_origin",
     {{"Sec-WebSocket-Key", std::nullopt}, {"Origin", "https://evil.example"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"key_of_15_bytes",
     {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"key_of_17_bytes",
     {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"key_not_base64",
     {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j!!=="}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"two_keys",
     {},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey,
     "GET / HTTP/1.1",
     "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"},
    {"wrong_version",
     {{"Sec-WebSocket-Version", "8"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "Sec-WebSocket-Version must be 13"},
    {"missing_version",
     {{"Sec-WebSocket-Version", std::nullopt}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "Sec-WebSocket-Version must be 13"},
    {"post",
     {},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "the method is not GET",
     "POST / HTTP/1.1"},
    {"http_1_0",
     {},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "HTTP/1.1 or later is required",
     "GET / HTTP/1.0"},
    {"no_upgrade_header",
     {{"Upgrade", std::nullopt}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "the Upgrade header does not name websocket"},
    {"upgrade_to_another_protocol",
     {{"Upgrade", "h2c"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "the Upgrade header does not name websocket"},
    {"no_connection_upgrade",
     {{"Connection", "keep-alive"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "the Connection header does not name upgrade"},
    {"foreign_host", {{"Host", "evil.example:{port}"}}, "HTTP/1.1 403 Forbidden", Decided::Host},
    {"host_without_port", {{"Host", "127.0.0.1"}}, "HTTP/1.1 403 Forbidden", Decided::Host},
    {"two_hosts",
     {},
     "HTTP/1.1 403 Forbidden",
     Decided::Host,
     "",
     "GET / HTTP/1.1",
     "Host: 127.0.0.1:{port}\r\n"},
    {"foreign_host_all_origins_allowed",
     {{"Host", "evil.example:{port}"}},
     "HTTP/1.1 403 Forbidden",
     Decided::Host,
     "",
     "GET / HTTP/1.1",
     "",
     true},
    {"foreign_origin",
     {{"Origin", "https://quorvane.app.evil.com"}},
     "HTTP/1.1 403 Forbidden",
     Decided::Origin},
    {"no_origin", {{"Origin", std::nullopt}}, "HTTP/1.1 403 Forbidden", Decided::Origin},
    {"foreign_origin_all_origins_allowed",
     {{"Origin", "https://evil.example"}},
     "HTTP/1.1 101 Switching Protocols",
     Decided::Greeted,
     "",
     "GET / HTTP/1.1",
     "",
     true},
};

// Names each test after its case, for example Session/Handshake.IsDecidedByTheRightGate/two_hosts,
// so a single one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Session, Handshake, ::testing::ValuesIn(kHandshakes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

TEST_F(Session, TextIsTypedCharacterByCharacterAndRefusedWholeWhenAnyCharacterIsNot) {
  SessionServer server;
  auto page = WsClient::connect(server.port());
  page->read_text();
  struct Refused {
    std::string message;
    std::string reply;
  } refused[] = {
      {R"({"kind":"rc-type","text":"ok\u0007"})",
       "character 3 is the control character U+0007 (only \\\\n and \\\\t are typed)"},
      {R"({"kind":"rc-type","text":"a\r\n"})",
       "character 2 is the control character U+000D (only \\\\n and \\\\t are typed)"},
      {R"({"kind":"rc-type","text":"\u0085"})",
       "character 1 is the control character U+0085 (only \\\\n and \\\\t are typed)"},
      {R"({"kind":"rc-type","text":")" + std::string(65537, 'a') + R"("})",
       "it is longer than 65536 characters"},
  };
  for (const Refused& r : refused) {
    page->send_text(r.message);
    EXPECT_EQ(
        page->read_text(),
        R"({"kind":"rc-error","code":"inject_failed","message":"type_text() refused the text: )" +
            r.reply + R"("})");
  }
  // Exactly the limit is typed; so are the two control characters that are keys.
  page->send_text(R"({"kind":"rc-type","text":"\u00e9\n\t\ud83d\ude00"})");
  page->send_text(R"({"kind":"rc-type","text":")" + std::string(65536, 'b') + R"("})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  // This clipboard reply is the signal that both texts are done, because messages are handled in
  // order. Without it calls() could be read in the middle of the long text.
  page->read_text();
  const auto calls = server.injector().calls();
  // Four characters of the first text, 65536 of the second and one clip_get. The emoji is sent as
  // two surrogates but counts as one character, U+1F600.
  ASSERT_EQ(calls.size(), 4U + 65536U + 1U);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"type U+00E9", "type U+000A", "type U+0009", "type U+1F600",
                                      "type U+0062"}));
}

// While a text is typed the next message is already read, but handled only afterwards.
TEST_F(Session, MessagesSentWhileATextIsTypedAreHandledAfterItInOrder) {
  SessionServer server;
  server.injector().hold_typing(true);
  auto page = WsClient::connect(server.port());
  page->read_text();
  page->send_text(R"({"kind":"rc-type","text":"ab"})");
  page->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true})");
  // The first character is now waiting inside the injector, with "b" still to come, so the text is
  // surely unfinished when the hold is lifted.
  ASSERT_TRUE(server.injector().wait_for_calls(1));
  server.injector().hold_typing(false);
  // Four calls are the two characters, the move and the key. The exact list below shows that
  // neither input got in between the characters.
  ASSERT_TRUE(server.injector().wait_for_calls(4));
  EXPECT_EQ(server.injector().calls(),
            (std::vector<std::string>{
                "type U+0061", "type U+0062", "move 0.5 0.5",
                "key 4 true KeyMods { shift: false, ctrl: false, alt: false, meta: false }"}));
}

TEST_F(Session, TypingStopsAtTheNextCharacterWhenThePageReleasesAllOrGoesAway) {
  enum class Ending { ReleaseAll, Close, Drop };
  // Each way of ending gets a fresh server, so the recorded calls start from empty and the counts
  // below hold for all three.
  for (const Ending ending : {Ending::ReleaseAll, Ending::Close, Ending::Drop}) {
    SCOPED_TRACE(static_cast<int>(ending));
    SessionServer server;
    // After each character the text waits; only a stop lets it end within the test.
    server.injector().pause_typing(std::chrono::hours(1));
    auto page = WsClient::connect(server.port());
    page->read_text();
    page->send_text(R"({"kind":"rc-type","text":")" + std::string(1000, 'x') + R"("})");
    ASSERT_TRUE(server.injector().wait_for_calls(1));
    if (ending == Ending::ReleaseAll) page->send_text(R"({"kind":"rc-release-all"})");
    if (ending == Ending::Close) page->close();
    if (ending == Ending::Drop) page->drop();
    // Three calls are the one typed character, "type stopped" and "release_all". With an hour's
    // pause after the character, they can come in time only if the stop cuts that pause short.
    ASSERT_TRUE(server.injector().wait_for_calls(3));
    if (ending == Ending::ReleaseAll) {
      page->close();
      // A page that asked for the release is still connected, so it closes here and the end of its
      // session adds a second release_all. The other two endings have only that final one.
      ASSERT_TRUE(server.injector().wait_for_calls(4));
    }
    // Only waits: the returned text differs between a Close and a drop, and what matters is that
    // no further call can follow when calls() is read.
    server.wait_ended(1);
    const auto calls = server.injector().calls();
    const std::vector<std::string> expected =
        ending == Ending::ReleaseAll
            ? std::vector<std::string>{"type U+0078", "type stopped", "release_all", "release_all"}
            : std::vector<std::string>{"type U+0078", "type stopped", "release_all"};
    EXPECT_EQ(calls, expected);
  }
}
