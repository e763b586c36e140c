// The listening socket a service manager passes: only one TCP socket listening on 127.0.0.1.
#include "main/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/scoped_env.h"

using testing_support::ScopedEnv;

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

int inet_socket(int type, const char* address, bool listen) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("bind");
  if (listen && ::listen(fd, 4) != 0) throw std::runtime_error("listen");
  return fd;
}

int ipv6_loopback_listener() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;  // no IPv6 here
  }
  return fd;
}

int unix_listener() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(sa_family_t));  // autobind
  ::listen(fd, 4);
  return fd;
}

int pipe_end() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  ::close(fds[1]);
  return fds[0];
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t length = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(addr.sin_port);
}

}  // namespace

TEST(CheckLoopbackListener, AcceptsOnlyATcpListenerOn127001) {
  Fd good{inet_socket(SOCK_STREAM, "127.0.0.1", true)};
  const auto port = check_loopback_listener(good.fd);
  ASSERT_TRUE(port.has_value()) << port.error().message;
  EXPECT_EQ(*port, port_of(good.fd));

  struct Case {
    const char* name;
    std::function<int()> make;
    std::string error;  // the message after "fd N "
  };
  const Case cases[] = {
      {"any_address", [] { return inet_socket(SOCK_STREAM, "0.0.0.0", true); },
       "is bound to 0.0.0.0:"},
      {"other_loopback", [] { return inet_socket(SOCK_STREAM, "127.0.0.2", true); },
       "is bound to 127.0.0.2:"},
      {"not_listening", [] { return inet_socket(SOCK_STREAM, "127.0.0.1", false); },
       "is not listening"},
      {"udp", [] { return inet_socket(SOCK_DGRAM, "127.0.0.1", false); }, "is not a TCP socket"},
      {"unix_stream", unix_listener, "is not a TCP socket"},
      {"pipe", pipe_end, "is not a socket"},
      {"ipv6_loopback", ipv6_loopback_listener, "is not bound to 127.0.0.1 (not an IPv4 socket)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fd fd{c.make()};
    if (fd.fd < 0) continue;  // the machine has no IPv6 loopback
    const auto result = check_loopback_listener(fd.fd);
    ASSERT_FALSE(result.has_value());
    const std::string prefix = "fd " + std::to_string(fd.fd) + " " + c.error;
    EXPECT_TRUE(result.error().message.starts_with(prefix)) << result.error().message;
  }
  const auto closed = check_loopback_listener(987654);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "fd 987654 is not open");
}

TEST(TakeActivatedSocket, IgnoresVariablesMeantForAnotherProcessAndClearsThem) {
  const std::string other_pid = std::to_string(::getpid() + 1);
  for (const char* pid : {static_cast<const char*>(nullptr), other_pid.c_str(), "not-a-pid"}) {
    SCOPED_TRACE(pid ? pid : "unset");
    ScopedEnv listen_pid("LISTEN_PID", pid);
    ScopedEnv listen_fds("LISTEN_FDS", "1");
    ScopedEnv names("LISTEN_FDNAMES", "quorvane-rc-stub.socket");
    const auto taken = take_activated_socket();
    ASSERT_TRUE(taken.has_value()) << taken.error().message;
    EXPECT_FALSE(taken->has_value());
    EXPECT_EQ(std::getenv("LISTEN_PID"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    EXPECT_EQ(std::getenv("LISTEN_FDNAMES"), nullptr);
  }
}

TEST(TakeActivatedSocket, RefusesAnythingButOneSocket) {
  const std::string own_pid = std::to_string(::getpid());
  struct Case {
    const char* fds;
    const char* cause;  // empty: no socket passed, not an error
  };
  for (const Case& c :
       {Case{"0", ""}, Case{"2", "2 sockets passed, expected one listening TCP socket"},
        Case{"x", "LISTEN_FDS is not a count: x"}, Case{"", "LISTEN_FDS is not a count: "},
        Case{"-1", "LISTEN_FDS is not a count: -1"}}) {
    SCOPED_TRACE(c.fds);
    ScopedEnv listen_pid("LISTEN_PID", own_pid.c_str());
    ScopedEnv listen_fds("LISTEN_FDS", c.fds);
    const auto taken = take_activated_socket();
    EXPECT_EQ(std::getenv("LISTEN_FDS"), nullptr);
    if (std::string(c.cause).empty()) {
      ASSERT_TRUE(taken.has_value());
      EXPECT_FALSE(taken->has_value());
      continue;
    }
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().message, "unusable socket from the service manager");
    ASSERT_TRUE(taken.error().cause);
    EXPECT_EQ(taken.error().cause->message, c.cause);
  }
}
