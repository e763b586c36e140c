// Sessions over real loopback sockets, driving a recording injector: each message forwarded in
// order, what gets no reply, failures and exceptions as errors, a slow or hung desktop holding
// back no other page, and the frame limits of a hostile peer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "main/session.h"
#include "session_fixture.h"
#include "support/ws_client.h"

namespace net = boost::asio;
using net::ip::tcp;
using testing_support::WsClient;
using namespace std::chrono_literals;

namespace {

using session_test::kBlockedHello;
using session_test::RecordingInjector;
using session_test::Session;
using session_test::SessionServer;

std::string host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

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
  EXPECT_EQ(server.wait_ended(1), std::vector<std::string>{""});
  EXPECT_EQ(server.injector().calls(),
            (std::vector<std::string>{
                "move 0.25 1", "button Right true -3 0.5", "wheel -1.5 0 0 0",
                "key 4 false KeyMods { shift: false, ctrl: true, alt: false, meta: false }",
                "clip_set 6", "clip_get", "release_all", "release_all"}));
}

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
  EXPECT_EQ(page->read_text(),
            R"({"kind":"rc-error","code":"inject_failed","message":"move_mouse failed"})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  EXPECT_EQ(page->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":""})");
  // A release that went wrong is the page's to know, like any other call.
  server.injector().fail_with(
      "release_all", Error{"XTest refused"}.context("release_all: 1 of 3 releases failed"));
  page->send_text(R"({"kind":"rc-release-all"})");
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
  ASSERT_TRUE(server.injector().wait_for_calls(1));

  auto other = WsClient::connect(server.port());
  EXPECT_EQ(other->read_text(), kBlockedHello);
  const std::string no_key =
      fmt::format(R"({{"kind":"rc-key","usage":{},"down":true}})", RecordingInjector::kNoKey);
  other->send_text(no_key);
  EXPECT_EQ(
      other->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0066"})");
  other->send_text("{");
  other->send_text(R"({"kind":"rc-mouse-move","x":1})");
  other->send_text(R"({"kind":"rc-request-permissions"})");
  EXPECT_TRUE(other->read_text().starts_with(R"({"kind":"rc-permissions",)"));
  other->send_text(R"({"kind":"rc-mouse-move","x":0,"y":0})");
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
      for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<char>(length >> shift));
    }
    f.append(4, '\0');
    f.append(payload);
    return f;
  }

 private:
  net::io_context ioc_;
  tcp::socket socket_{ioc_};
};

TEST_F(Session, AnExceptionInsideTheInjectorIsAnErrorAndTheSessionGoesOn) {
  SessionServer server;
  server.injector().throw_on("key");
  auto page = WsClient::connect(server.port());
  page->read_text();
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true})");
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
  at_limit.send(RawPeer::frame(0x2, k16MiB) + std::string(k16MiB, 'b'));
  const std::string move = R"({"kind":"rc-mouse-move","x":0,"y":0})";
  at_limit.send(RawPeer::frame(0x1, move.size(), move));
  EXPECT_TRUE(server.injector().wait_for_calls(1));
  EXPECT_EQ(server.injector().calls(), std::vector<std::string>{"move 0 0"});

  // Only the header and a little of the payload: the rest is never needed to end the session.
  RawPeer above(server.port());
  above.send(RawPeer::frame(0x2, k16MiB + 1) + std::string(4096, 'b'));
  EXPECT_EQ(server.wait_ended(1), std::vector<std::string>{"WebSocket read failed"});
  EXPECT_EQ(server.injector().count("release_all"), 1);
}

TEST_F(Session, InvalidUtf8EndsTheSessionWhenThePeerNeverAnswersTheClose) {
  SessionServer server;
  RawPeer silent(server.port());
  const auto sent = std::chrono::steady_clock::now();
  silent.send(RawPeer::frame(0x1, 2, "\xFF\xFE"));
  EXPECT_EQ(server.wait_ended(1, 20s), std::vector<std::string>{"WebSocket read failed"});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  std::printf("session of a silent peer ended %lld ms after its invalid frame\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(server.injector().count("release_all"), 1);
}

}  // namespace

namespace {

// One masked text frame of a page, as the protocol wants it from a client.
std::string client_frame(std::string_view text) {
  std::string frame{'\x81', static_cast<char>(0x80 | text.size())};
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < text.size(); ++i) frame += static_cast<char>(text[i] ^ mask[i % 4]);
  return frame;
}

// A page that sends failing moves as fast as it can and never reads: the session reads its
// messages only as fast as their errors are taken, so what the page does not read costs it its
// own messages, not the stub's memory.
TEST_F(Session, APageThatDoesNotReadItsErrorsIsReadNoFurther) {
  SessionServer server;
  server.injector().fail_with("move", Error{"unable to move the mouse"});
  net::io_context context;
  tcp::socket socket(context);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), server.port()));
  const std::string upgrade = fmt::format(
      "GET / HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: {}\r\n\r\n",
      host(server.port()), testing_support::kAllowedOrigin);
  net::write(socket, net::buffer(upgrade));
  net::streambuf response;
  net::read_until(socket, response, "\r\n\r\n");

  constexpr std::size_t kMoves = 500'000;  // some 23 MB of frames, 40 MB of errors
  const std::string move = client_frame(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += move;
  socket.non_blocking(true);
  std::size_t sent_bytes = 0;
  const std::size_t total = kMoves * move.size();
  // Sends until the stub stops taking them in or everything is sent.
  auto moves_made = [&] { return server.injector().call_count(); };
  std::size_t last_made = SIZE_MAX;
  auto quiet_since = std::chrono::steady_clock::now();
  const auto deadline = quiet_since + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (sent_bytes < total) {
      boost::system::error_code ec;
      const std::size_t offset = sent_bytes % burst.size();
      const std::size_t n = socket.write_some(
          net::buffer(burst.data() + offset, std::min(burst.size() - offset, total - sent_bytes)),
          ec);
      if (!ec) sent_bytes += n;
      if (ec && ec != net::error::would_block) FAIL() << ec.message();
      if (ec) {
        pollfd writable{socket.native_handle(), POLLOUT, 0};
        (void)::poll(&writable, 1, 10);
      }
    }
    const std::size_t made = moves_made();
    if (made != last_made) {
      last_made = made;
      quiet_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - quiet_since > 1s) {
      break;  // the stub has stopped reading this page
    }
  }
  EXPECT_LT(last_made, kMoves / 2) << "moves made while the page read none of its errors";
  socket.close();
  EXPECT_EQ(server.wait_ended(1, 20s).size(), 1U);
}

}  // namespace
