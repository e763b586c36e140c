// The real binary as a service manager runs it: readiness and status on a notify socket, a
// listening socket passed by a socket-activation wrapper, the journal's line format, and what
// happens when the display is not there yet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <thread>

#include "support/notify_receiver.h"
#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const EnvChanges kNoDisplay{{"DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}};

EnvChanges with(EnvChanges env, const EnvChanges& more) {
  for (const auto& [name, value] : more) env[name] = value;
  return env;
}

std::string status(std::uint16_t port, int pages, const char* injector) {
  return "STATUS=listening on 127.0.0.1:" + std::to_string(port) + ", " + std::to_string(pages) +
         (pages == 1 ? " page" : " pages") + " connected, injector: " + injector;
}

const char* const kSocketActivate = "/usr/bin/systemd-socket-activate";

/// systemd-socket-activate holding 127.0.0.1:port (or `listen`), ready to start the stub with
/// `args` on the first connection. Only the variables given with -E reach the stub.
std::unique_ptr<Process> socket_activate(const std::string& listen, std::vector<std::string> env,
                                         const std::vector<std::string>& args) {
  std::vector<std::string> wrapper{"-l", listen, "-E", "NO_COLOR=1"};
  for (auto& e : env) {
    wrapper.push_back("-E");
    wrapper.push_back(std::move(e));
  }
  wrapper.push_back("--");
  wrapper.push_back(stub_binary());
  wrapper.insert(wrapper.end(), args.begin(), args.end());
  auto process = Process::spawn(kSocketActivate, wrapper);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process->err().find("Listening on") == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("systemd-socket-activate did not listen: " + process->err());
    }
    std::this_thread::sleep_for(20ms);
  }
  return process;
}

/// A display number no X server of this host answers on.
int unused_display_number() {
  int number = 4000;
  while (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0) ++number;
  return number;
}

/// A port held by this test for as long as it lives: binding it again fails.
struct HeldPort {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  HeldPort() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd); }
};

}  // namespace

TEST(Service, ReadyOnceListeningThenStatusFollowsThePages) {
  NotifyReceiver manager(NotifyReceiver::Kind::Path);
  auto stub = start_stub({"--dry-run"}, with(kNoDisplay, {{"NOTIFY_SOCKET", manager.name()}}));
  EXPECT_EQ(manager.next(), "READY=1\n" + status(stub.port, 0, "dry-run"));

  auto first = WsClient::connect(stub.port);
  ASSERT_TRUE(first->read_text().starts_with(R"({"kind":"rc-hello")"));
  EXPECT_EQ(manager.next(), status(stub.port, 1, "dry-run"));
  auto second = WsClient::connect(stub.port);
  ASSERT_TRUE(second->read_text().starts_with(R"({"kind":"rc-hello")"));
  EXPECT_EQ(manager.next(), status(stub.port, 2, "dry-run"));

  first->close();
  EXPECT_EQ(manager.next(), status(stub.port, 1, "dry-run"));
  // A page the origin gate refuses never counts; a page that vanishes without a Close does.
  EXPECT_TRUE(raw_exchange(stub.port,
                           "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\nOrigin: https://evil.example\r\n\r\n")
                  .starts_with("HTTP/1.1 403"));
  second->drop();
  EXPECT_EQ(manager.next(), status(stub.port, 0, "dry-run"));
  EXPECT_EQ(manager.next(300ms), std::nullopt);
  // Every change reached the manager without a complaint in the log.
  EXPECT_EQ(stub.process->out().find("notification failed"), std::string::npos);
}

TEST(Service, StatusNamesTheDesktopInjectorWhenTheDisplayIsThere) {
  Xvfb xvfb;
  NotifyReceiver manager;
  auto stub = start_stub({}, {{"DISPLAY", xvfb.display()},
                              {"NOTIFY_SOCKET", manager.name()},
                              {"INVOCATION_ID", "0123456789abcdef0123456789abcdef"}});
  EXPECT_EQ(manager.next(), "READY=1\n" + status(stub.port, 0, "desktop"));
  auto page = WsClient::connect(stub.port);
  ASSERT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
  EXPECT_EQ(manager.next(), status(stub.port, 1, "desktop"));
}

// Restart= tries again every few seconds until the display is there: each attempt must be one
// line in the journal saying what is missing, not a permission report.
TEST(Service, WithoutADisplayAServiceExitsForARetryWithOneLineWhileATerminalFallsBack) {
  struct Case {
    const char* name;
    EnvChanges env;
    const char* missing;  // nullptr: a terminal, which falls back to dry-run
  };
  NotifyReceiver manager;
  const std::string no_server = ":" + std::to_string(unused_display_number());
  const std::string invocation = "0123456789abcdef0123456789abcdef";
  const Case cases[] = {
      {"terminal", kNoDisplay, nullptr},
      {"service", with(kNoDisplay, {{"INVOCATION_ID", invocation}}),
       "DISPLAY is not set (systemctl --user import-environment DISPLAY makes it known to the user "
       "manager)"},
      {"notify_service", with(kNoDisplay, {{"NOTIFY_SOCKET", manager.name()}}),
       "DISPLAY is not set (systemctl --user import-environment DISPLAY makes it known to the user "
       "manager)"},
      {"display_refused", with(kNoDisplay, {{"INVOCATION_ID", invocation}, {"DISPLAY", no_server}}),
       "the display :"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = Process::spawn(stub_binary(), {"--port", std::to_string(free_port())},
                               with(c.env, {{"NO_COLOR", "1"}}));
    if (c.missing == nullptr) {
      ASSERT_TRUE(stub->wait_for_out("falling back to dry-run", 20s)) << stub->out();
      ASSERT_TRUE(stub->wait_for_out("listening (localhost only)")) << stub->out();
      continue;
    }
    EXPECT_EQ(stub->wait(20s), 75);
    const std::string out = stub->out();
    const std::string head = " ERROR no display to drive: ";
    const std::string tail = "; exiting with status 75 so that the service manager tries again\n";
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find(head + c.missing), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with(tail)) << out;
    if (c.env.at("DISPLAY")) {
      EXPECT_NE(out.find(no_server), std::string::npos) << out;
    }
    EXPECT_EQ(stub->err(), "");  // no permission report
    // Never ready: the manager is not told a stub that cannot inject is serving.
    EXPECT_EQ(manager.next(200ms), std::nullopt);
  }
}

TEST(Service, ServesAPageOnTheSocketTheManagerPassed) {
  const std::uint16_t port = free_port();
  NotifyReceiver manager;
  HeldPort held;  // --port names a taken port: binding it would fail, the passed socket must serve
  auto wrapper =
      socket_activate("127.0.0.1:" + std::to_string(port), {"NOTIFY_SOCKET=" + manager.name()},
                      {"--dry-run", "--port", std::to_string(held.port)});
  // The first connection starts the stub, which finds it waiting on the passed socket.
  auto page = WsClient::connect(port);
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
  EXPECT_EQ(manager.next(), "READY=1\n" + status(port, 0, "dry-run"));
  EXPECT_EQ(manager.next(), status(port, 1, "dry-run"));
  page->close();
  ASSERT_TRUE(wrapper->wait_for_out("connection closed cleanly"));
  const std::string out = wrapper->out();
  EXPECT_NE(out.find(" INFO using the listening socket passed by the service manager fd=3\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(" INFO quorvane-rc-stub listening (localhost only) addr=127.0.0.1:" +
                     std::to_string(port) + "\n"),
            std::string::npos)
      << out;
  // Later pages are served by the same process, as with a socket it bound itself.
  auto again = WsClient::connect(port);
  EXPECT_TRUE(again->read_text().starts_with(R"({"kind":"rc-hello")"));
}

TEST(Service, RefusesAPassedSocketThatIsNotLoopbackTcp) {
  struct Case {
    const char* name;
    std::string listen;
    std::vector<std::string> flags;
    std::string cause;
  };
  const std::uint16_t port = free_port();
  const Case cases[] = {
      {"any_address",
       "0.0.0.0:" + std::to_string(port),
       {},
       "fd 3 is bound to 0.0.0.0:" + std::to_string(port) + ", not to 127.0.0.1"},
      {"datagram", "127.0.0.1:" + std::to_string(port), {"--datagram"}, "fd 3 is not a TCP socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-l", c.listen, "--", stub_binary(), "--dry-run"});
    auto wrapper = Process::spawn(kSocketActivate, args);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (wrapper->err().find("Listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // Any traffic on the socket starts the stub.
    const int fd =
        ::socket(AF_INET, (c.flags.empty() ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (!c.flags.empty()) ::send(fd, "x", 1, 0);
    EXPECT_EQ(wrapper->wait(), 1);
    ::close(fd);
    EXPECT_NE(
        wrapper->err().find("Error: unusable socket from the service manager\n\nCaused by:\n    " +
                            c.cause + "\n"),
        std::string::npos)
        << wrapper->err();
    EXPECT_EQ(wrapper->out().find("listening (localhost only)"), std::string::npos);
  }
}

TEST(Service, VariablesMeantForAnotherProcessChangeNothing) {
  // A parent that was socket-activated and did not clear its variables: the stub binds its own.
  auto stub =
      start_stub({"--dry-run"}, with(kNoDisplay, {{"LISTEN_PID", "1"}, {"LISTEN_FDS", "1"}}));
  auto page = WsClient::connect(stub.port);
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-hello")"));
  EXPECT_EQ(stub.process->out().find("passed by the service manager"), std::string::npos);
}

TEST(Service, JournalLinesCarryPriorityTerminalLinesStayAsTheyAre) {
  // The shell names its own standard output, which the stub inherits, as the journal stream.
  const std::string script =
      R"(JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$0" --dry-run --port "$1")";
  const std::uint16_t port = free_port();
  auto journal = Process::spawn("/bin/sh", {"-c", script, stub_binary(), std::to_string(port)},
                                with(kNoDisplay, {{"NO_COLOR", std::nullopt}}));
  ASSERT_TRUE(journal->wait_for_out("--dry-run active"));
  const std::string out = journal->out();
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  const std::regex line_shape(R"(<[3467]>\d{4}-\d\d-\d\dT\S+Z (TRACE|DEBUG| INFO| WARN|ERROR) .*)");
  std::size_t start = 0;
  for (auto nl = out.find('\n'); nl != std::string::npos;
       start = nl + 1, nl = out.find('\n', start)) {
    const std::string line = out.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
    const char priority = line[1];
    EXPECT_EQ(priority, line.find(" INFO ") != std::string::npos   ? '6'
                        : line.find(" WARN ") != std::string::npos ? '4'
                        : line.find("ERROR ") != std::string::npos ? '3'
                                                                   : '7')
        << line;
  }
  EXPECT_NE(out.find(" INFO quorvane-rc-stub listening (localhost only) addr=127.0.0.1:" +
                     std::to_string(port) + "\n"),
            std::string::npos)
      << out;

  // An inherited JOURNAL_STREAM that names another stream: the terminal's colours, no prefix.
  auto terminal = start_stub(
      {"--dry-run"}, with(kNoDisplay, {{"JOURNAL_STREAM", "1:1"}, {"NO_COLOR", std::nullopt}}));
  EXPECT_TRUE(terminal.process->out().starts_with("\x1b[2m")) << terminal.process->out();
  EXPECT_EQ(terminal.process->out().find('<'), std::string::npos);
}
