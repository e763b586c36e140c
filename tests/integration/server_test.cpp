// The real binary as a page and a user meet it: start-up lines, greeting, refusals, exits.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const EnvChanges kNoDisplay{{"DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Server, StartsUpInOrderAndGreetsEveryPage) {
  auto stub = start_stub({"--dry-run", "--allowed-origin", "  HTTP://LocalHost:5173 "}, kNoDisplay);
  auto first = WsClient::connect(stub.port);
  auto second = WsClient::connect(stub.port, {.origin = "http://localhost:5173"});
  const std::string hello =
      R"({"kind":"rc-hello","version":"0.2.2","caps":["mouse","keyboard","clipboard","text"],)"
      R"("permissions":{"accessibility":null,"input_monitoring":null,"x11_inject":false,)"
      R"("windows_input":null,"os":"linux"}})";
  EXPECT_EQ(first->read_text(), hello);
  EXPECT_EQ(second->read_text(), hello);
  second->send_text(R"({"kind":"rc-clip-request"})");
  EXPECT_EQ(second->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":""})");
  first->close();
  ASSERT_TRUE(stub.process->wait_for_out("connection closed cleanly"));

  const std::string out = stub.process->out();
  const auto at = [&](const std::string& s) { return out.find(s); };
  ASSERT_NE(
      at("quorvane-rc-stub listening (localhost only) addr=127.0.0.1:" + std::to_string(stub.port)),
      std::string::npos)
      << out;
  EXPECT_LT(at("permission probe"), at("listening"));
  EXPECT_LT(at("listening"), at("Origin allowlist: http://localhost:5173, https://quorvane.app, "
                                "https://quorvane.app:443, https://www.quorvane.app, "
                                "https://www.quorvane.app:443\n"));
  EXPECT_LT(at("Origin allowlist"),
            at(" WARN --dry-run active: events will be logged, not injected\n"));
  EXPECT_EQ(count_of(out, " INFO incoming connection peer=127.0.0.1:"), 2U) << out;
  EXPECT_NE(at(" INFO ws upgrade from origin origin=http://localhost:5173"), std::string::npos);
  EXPECT_NE(at(" INFO peer sent close\n"), std::string::npos);
  EXPECT_NE(at(" INFO release_all (stub)\n"), std::string::npos);
  // The banner of a blocked report goes to standard error, without colour when redirected.
  EXPECT_NE(stub.process->err().find("|   X11 injection:     NOT REACHABLE"), std::string::npos);
  EXPECT_EQ(stub.process->err().find('\x1b'), std::string::npos);
}

TEST(Server, RefusedOriginGetsExactly403AndTheNextPageIsServed) {
  auto stub = start_stub({"--dry-run"}, kNoDisplay);
  const std::string reply = raw_exchange(
      stub.port, "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(stub.port) +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Origin: https://quorvane.app:8443\r\n\r\n");
  EXPECT_EQ(reply, "HTTP/1.1 403 Forbidden\r\n\r\nrc-stub: origin not allowed\n");
  ASSERT_TRUE(
      stub.process->wait_for_out("connection ended with error error=WebSocket handshake failed\n"));
  EXPECT_NE(
      stub.process->out().find(
          " WARN ws upgrade rejected: origin not in allowlist origin=https://quorvane.app:8443\n"),
      std::string::npos);
  auto page = WsClient::connect(stub.port, {.origin = "HTTPS://WWW.QUORVANE.APP"});
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
  EXPECT_EQ(stub.process->out().find("release_all"), std::string::npos);
}

TEST(Server, AllowAllOriginsWarnsInsteadOfListing) {
  auto stub = start_stub(
      {"--dry-run", "--allow-all-origins", "--allowed-origin", "x", "--log", "debug"}, kNoDisplay);
  auto page = WsClient::connect(stub.port, {.origin = std::nullopt});
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
  // The log has a writer of its own: the handshake's line may still be on its way.
  EXPECT_TRUE(stub.process->wait_for_out("DEBUG ws upgrade accepted (allow-all-origins)\n"));
  const std::string out = stub.process->out();
  EXPECT_NE(
      out.find(" WARN --allow-all-origins is set: WebSocket Origin checks are DISABLED. Any local "
               "process or web page can drive the helper. Do NOT use this in production.\n"),
      std::string::npos);
  EXPECT_EQ(out.find("Origin allowlist"), std::string::npos);
}

// What the dry-run injector writes for each call, with each field in its form.
TEST(Server, DryRunLogsEveryCallWithItsFields) {
  auto stub =
      start_stub({"--dry-run", "--log", "info,quorvane_rc_stub::injector=debug"}, kNoDisplay);
  auto page = WsClient::connect(stub.port);
  page->read_text();
  page->send_text(R"({"kind":"rc-mouse-move","x":0.25,"y":1})");
  page->send_text(R"({"kind":"rc-mouse-button","button":"middle","down":true,"x":-0.5,"y":7})");
  page->send_text(R"({"kind":"rc-mouse-wheel","dy":0.1,"x":0,"y":0})");
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":[true,false,false,true]})");
  page->send_text(R"({"kind":"rc-key","usage":0,"down":false})");
  page->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":"aé"})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  EXPECT_EQ(page->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":""})");
  page->send_text(R"({"kind":"rc-release-all"})");
  page->close();
  ASSERT_TRUE(stub.process->wait_for_out("release_all (stub)\n"));
  const std::string out = stub.process->out();
  for (const std::string line : {
           "DEBUG mouse_move (stub) x=0.25 y=1.0\n",
           "DEBUG mouse_button (stub) button=Middle down=true x=-0.5 y=7.0\n",
           "DEBUG mouse_wheel (stub) dx=0.0 dy=0.10000000149011612 x=0.0 y=0.0\n",  // f32 widened
           "DEBUG key (stub) hid_usage=\"0x00000004\" down=true "
           "mods=KeyMods { shift: true, ctrl: false, alt: false, meta: true }\n",
           "DEBUG key (stub) hid_usage=\"0x00000000\" down=false "
           "mods=KeyMods { shift: false, ctrl: false, alt: false, meta: false }\n",
           "DEBUG clip_set_text (stub) len=3\n",
           "DEBUG clip_get_text (stub) \u2014 returning empty\n",
           " INFO release_all (stub)\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
}

TEST(Server, CtrlCReleasesHeldInputAndExitsZero) {
  auto stub = start_stub({"--dry-run"}, kNoDisplay);
  auto page = WsClient::connect(stub.port);
  page->read_text();
  page->send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.5,"y":0.5})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  page->read_text();
  stub.process->signal(SIGINT);
  EXPECT_EQ(stub.process->wait(10s), 0);
  const std::string out = stub.process->out();
  const auto ctrl_c = out.find(" INFO ctrl-c received, releasing any stuck buttons\n");
  ASSERT_NE(ctrl_c, std::string::npos) << out;
  EXPECT_NE(out.find(" INFO release_all (stub)\n", ctrl_c), std::string::npos);
}

TEST(Server, SecondInstanceOnTheSamePortReportsTheBindFailure) {
  auto first = start_stub({"--dry-run"}, kNoDisplay);
  const auto second = run(stub_binary(), {"--dry-run", "--port", std::to_string(first.port)},
                          {{"DISPLAY", std::nullopt}, {"NO_COLOR", "1"}});
  EXPECT_EQ(second.status, 1);
  const std::string expected_head =
      "Error: failed to bind 127.0.0.1:" + std::to_string(first.port) +
      "\n\nCaused by:\n    Address already in use (os error 98)\n";
  EXPECT_TRUE(second.err.ends_with(expected_head)) << second.err;
  EXPECT_EQ(second.out.find("listening"), std::string::npos);
  EXPECT_NE(second.out.find("permission probe"), std::string::npos);
}

TEST(Server, PortZeroLogsTheConfiguredPort) {
  auto process = Process::spawn(stub_binary(), {"--dry-run", "--port", "0"},
                                {{"DISPLAY", std::nullopt}, {"NO_COLOR", "1"}});
  EXPECT_TRUE(
      process->wait_for_out("quorvane-rc-stub listening (localhost only) addr=127.0.0.1:0\n"));
}

TEST(Server, ListensOnLoopbackOnly) {
  auto stub = start_stub({"--dry-run"}, kNoDisplay);
  const auto listening = run("/bin/sh", {"-c", "cat /proc/net/tcp /proc/net/tcp6"});
  char hex_port[8];
  std::snprintf(hex_port, sizeof hex_port, ":%04X", stub.port);
  // Every socket of ours on this port is bound to 127.0.0.1 (0100007F in /proc/net/tcp).
  std::size_t lines = 0;
  std::istringstream table(listening.out);
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.ends_with(hex_port) && local.size() == 13) {
      EXPECT_EQ(local.substr(0, 8), "0100007F") << line;
      ++lines;
    }
    EXPECT_FALSE(local.size() > 13 && local.ends_with(hex_port)) << "IPv6 socket: " << line;
  }
  EXPECT_GE(lines, 1U);
}

// A thousand pages connected at once, each greeted by its own probe of a real display, each sending
// a burst and a clipboard request: every page is answered with its own text and nobody is refused.
TEST(Server, AThousandPagesAtOnceAreEachServedWholly) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);  // the stub inherits it
  ASSERT_GE(limit.rlim_cur, 2200U);
  Xvfb display;
  auto stub = start_stub({"--dry-run"}, {{"DISPLAY", display.display()}});
  constexpr int kThreads = 40;
  constexpr int kPagesPerThread = 25;
  std::atomic<int> greeted_ready{0};
  std::atomic<int> answered{0};
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<WsClient>> pages;
      for (int p = 0; p < kPagesPerThread; ++p) pages.push_back(WsClient::connect(stub.port));
      ++connected;
      for (auto& page : pages) {
        if (page->read_text().find(R"("x11_inject":true)") != std::string::npos) ++greeted_ready;
      }
      while (connected.load() < kThreads) std::this_thread::sleep_for(1ms);  // all open at once
      for (int p = 0; p < kPagesPerThread; ++p) {
        for (int i = 0; i < 20; ++i)
          pages[p]->send_text(R"({"kind":"rc-mouse-move","x":0.1,"y":0.2})");
        pages[p]->send_text(R"({"kind":"rc-clip-request"})");
      }
      for (auto& page : pages) {
        if (page->read_text() == R"({"kind":"rc-clip-value","kind2":"text","data":""})") ++answered;
      }
      for (auto& page : pages) page->close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(greeted_ready.load(), kThreads * kPagesPerThread);
  EXPECT_EQ(answered.load(), kThreads * kPagesPerThread);
  EXPECT_EQ(stub.process->out().find("connection ended with error"), std::string::npos);
}

// A plain TCP connection to the stub that sends what it is given and nothing more.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  ~RawSocket() { close(); }
  void send(std::string_view bytes) const {
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  /// True when the stub closes its end within `deadline` (end of stream or reset).
  [[nodiscard]] bool closed_by_peer(std::chrono::milliseconds deadline) const {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(deadline.count())) <= 0) return false;
    char byte = 0;
    return ::recv(fd_, &byte, 1, MSG_DONTWAIT) <= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// With the usual soft limit of 1,024 open files, a thousand connections that never send a byte
// made accept fail, which ends the stub.
TEST(Server, AThousandIdleConnectionsDoNotEndTheStubAndTheNextPageIsGreeted) {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "the hard limit on open files is below 4096";
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 8192);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);  // for this test's own sockets
  const std::uint16_t port = free_port();
  auto stub = Process::spawn("/usr/bin/prlimit",
                             {"--nofile=1024:" + std::to_string(limit.rlim_max), "--",
                              stub_binary(), "--dry-run", "--port", std::to_string(port)},
                             {{"DISPLAY", std::nullopt}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(stub->wait_for_out("listening (localhost only)", 20s)) << stub->err();
  constexpr std::size_t kIdle = 1100;
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawSocket>(port));
  ASSERT_TRUE(stub->wait_for_out_if(
      [](const std::string& out) { return count_of(out, "incoming connection") >= kIdle; }, 20s))
      << "accepted " << count_of(stub->out(), "incoming connection") << "\n"
      << stub->err();
  auto page = WsClient::connect(port);
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
  EXPECT_FALSE(stub->wait(100ms).has_value()) << stub->err();
}

// Every connection holds a descriptor until its handshake is decided, so idle sockets can use up
// a low limit: accepting must wait for descriptors to come back, not end the stub.
TEST(Server, RunningOutOfDescriptorsHoldsPagesBackWithoutEndingTheStub) {
  const std::uint16_t port = free_port();
  auto stub = Process::spawn(
      "/usr/bin/prlimit",
      {"--nofile=40:40", "--", stub_binary(), "--dry-run", "--port", std::to_string(port)},
      {{"DISPLAY", std::nullopt}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(stub->wait_for_out("listening (localhost only)", 20s)) << stub->err();
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<RawSocket>(port));
  const std::string shortage =
      " WARN cannot accept connections for lack of resources; still serving, retrying shortly "
      "error=Too many open files failures=1\n";
  ASSERT_TRUE(stub->wait_for_out(shortage, 20s)) << stub->out() << stub->err();
  idle.clear();  // the stub sees them leave and gives their descriptors back
  auto page = WsClient::connect(port);
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
  // Retried every 100 ms all along, reported once.
  EXPECT_EQ(count_of(stub->out(), "cannot accept connections"), 1U) << stub->out();
}

// Asio throws when it cannot build the runtime; that is a fatal error like any other.
TEST(Server, ARuntimeThatCannotBeBuiltIsAFatalErrorNotACrash) {
  // Descriptors 0 to 2, the listener, and one more: too few for the runtime's reactor.
  const auto r =
      run("/usr/bin/prlimit",
          {"--nofile=5:5", "--", stub_binary(), "--dry-run", "--ignore-permissions", "--port", "0"},
          {{"DISPLAY", std::nullopt}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("Error: Failed building the Runtime\n\nCaused by:\n    ")) << r.err;
  EXPECT_NE(r.out.find("listening (localhost only)"), std::string::npos) << r.out;
}

TEST(Server, AConnectionWithoutAnUpgradeRequestIsClosedAtItsDeadline) {
  auto stub = start_stub({"--dry-run"}, kNoDisplay);
  RawSocket silent(stub.port);
  RawSocket trickling(stub.port);
  trickling.send("GET / HTTP/1.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  // The trickling one keeps sending a header line every second; the deadline is for the whole
  // request, not for each read.
  std::thread trickle([&] {
    for (int i = 0; i < 14 && !trickling.closed_by_peer(1s); ++i) trickling.send("X-Slow: 1\r\n");
  });
  EXPECT_TRUE(silent.closed_by_peer(30s));
  trickle.join();
  EXPECT_TRUE(trickling.closed_by_peer(1s));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("idle connections closed after %lld ms\n", static_cast<long long>(took.count()));
  ASSERT_TRUE(stub.process->wait_for_out_if([](const std::string& out) {
    return count_of(out, " WARN closing a connection that sent no upgrade request within 10 s\n") ==
           2;
  })) << stub.process->out();
  auto page = WsClient::connect(stub.port);
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
}

TEST(Server, APageThatLeavesWithoutARequestIsReportedOnceAMinute) {
  auto stub = start_stub({"--dry-run"}, kNoDisplay);
  const std::string notice =
      " INFO a page connected and left without sending a request; the browser's local network "
      "permission for the page may be blocking it\n";
  for (int i = 0; i < 3; ++i) {
    RawSocket blocked(stub.port);
    blocked.close();
  }
  ASSERT_TRUE(stub.process->wait_for_out_if([](const std::string& out) {
    return count_of(out, "connection ended with error") == 3;
  })) << stub.process->out();
  EXPECT_EQ(count_of(stub.process->out(), notice), 1U) << stub.process->out();
  // A page that sends its request is not such a page.
  auto page = WsClient::connect(stub.port);
  page->read_text();
  page->close();
  EXPECT_EQ(count_of(stub.process->out(), notice), 1U);
}

// The stub and its clients as different users: setpriv runs one side as `nobody`.
class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  }
  static std::vector<std::string> as_nobody(std::vector<std::string> command) {
    std::vector<std::string> args = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    args.insert(args.end(), command.begin(), command.end());
    return args;
  }
};

TEST_F(OtherUser, AClientOfAnotherUserIsRefusedWithoutAHandshake) {
  auto stub = start_stub({"--dry-run"}, kNoDisplay);
  const std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(stub.port) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Origin: https://quorvane.app\r\n\r\n";
  // bash's /dev/tcp: the connection is nobody's own socket. The stub may close it before the
  // request is written: a failed write (no SIGPIPE) still goes on to count what came back.
  const auto client =
      run("/usr/bin/setpriv",
          as_nobody({"/bin/bash", "-c",
                     "trap '' PIPE; exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(stub.port) +
                         " && { printf '%s' \"$0\" >&3 2>/dev/null; echo bytes=$(timeout 10 cat "
                         "<&3 2>/dev/null | wc -c); }",
                     request}));
  EXPECT_EQ(client.out, "bytes=0\n") << client.err;  // the stub closed without a byte
  ASSERT_TRUE(stub.process->wait_for_out("connection ended with error")) << stub.process->out();
  const std::string out = stub.process->out();
  EXPECT_NE(out.find(" WARN connection refused: opened by another user peer_uid=65534 uid=0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ws upgrade"), std::string::npos);
  // Root's own pages are served.
  auto page = WsClient::connect(stub.port);
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
}

TEST_F(OtherUser, RootIsRefusedByAStubOfAnotherUser) {
  const std::uint16_t port = free_port();
  auto stub = Process::spawn(
      "/usr/bin/setpriv", as_nobody({stub_binary(), "--dry-run", "--port", std::to_string(port)}),
      {{"DISPLAY", std::nullopt}, {"NO_COLOR", "1"}, {"HOME", "/tmp"}});
  ASSERT_TRUE(stub->wait_for_out("listening (localhost only)", 20s)) << stub->err();
  EXPECT_THROW(WsClient::connect(port, {.timeout = 10s}), std::runtime_error);
  ASSERT_TRUE(
      stub->wait_for_out("connection refused: opened by another user peer_uid=0 uid=65534\n"))
      << stub->out();
}

}  // namespace
