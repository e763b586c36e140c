// Readiness and status datagrams, as the service manager receives them on its own socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "main/service_notify.h"
#include "main/service_status.h"
#include "support/scoped_env.h"

using testing_support::ScopedEnv;

namespace {

/// A datagram socket bound where NOTIFY_SOCKET will point: "@name" or a path in a temp directory.
class NotifyReceiver {
 public:
  explicit NotifyReceiver(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t length = 0;
    if (abstract) {
      name_ = "@qrs-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter_);
      std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);
      length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
    } else {
      char dir[] = "/tmp/qrs-notify-XXXXXX";
      dir_ = ::mkdtemp(dir);
      name_ = dir_ + "/notify";
      std::memcpy(addr.sun_path, name_.c_str(), name_.size() + 1);
      length = sizeof addr;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) throw std::runtime_error("bind");
    timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~NotifyReceiver() {
    ::close(fd_);
    if (!dir_.empty()) {
      ::unlink(name_.c_str());
      ::rmdir(dir_.c_str());
    }
  }
  [[nodiscard]] const std::string& name() const { return name_; }
  /// The next datagram, or nullopt after 5 s.
  std::optional<std::string> next() const {
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  static inline int counter_ = 0;
  int fd_ = -1;
  std::string name_;
  std::string dir_;
};

}  // namespace

TEST(NotifySocketPath, AcceptsPathsAndAbstractNamesOnly) {
  EXPECT_EQ(notify_socket_path("/run/user/1000/systemd/notify").value(), "/run/user/1000/systemd/notify");
  EXPECT_EQ(notify_socket_path("@/org/freedesktop/systemd1/notify/1").value(),
            std::string("\0/org/freedesktop/systemd1/notify/1", 35));
  const std::string longest(sizeof(sockaddr_un{}.sun_path) - 1, 'a');
  EXPECT_TRUE(notify_socket_path("/" + longest.substr(1)).has_value());
  for (const std::string bad : {std::string("run/notify"), std::string("@"), std::string("/"),
                                std::string("vsock:2:1234"), "/" + longest, "@" + longest}) {
    SCOPED_TRACE(bad);
    const auto path = notify_socket_path(bad);
    ASSERT_FALSE(path.has_value());
    EXPECT_TRUE(path.error().message.starts_with("NOTIFY_SOCKET")) << path.error().message;
  }
}

TEST(ServiceNotifier, SendsOneDatagramToAPathOrAnAbstractSocket) {
  for (const bool abstract : {true, false}) {
    SCOPED_TRACE(abstract ? "abstract" : "path");
    NotifyReceiver receiver(abstract);
    auto notifier = ServiceNotifier::open(receiver.name());
    ASSERT_TRUE(notifier.has_value()) << notifier.error().message;
    ASSERT_TRUE(notifier->send("READY=1\nSTATUS=x").has_value());
    EXPECT_EQ(receiver.next(), "READY=1\nSTATUS=x");
  }
}

TEST(ServiceNotifier, AMissingManagerIsAnErrorNotAHang) {
  auto notifier = ServiceNotifier::open("@qrs-notify-nobody-listens-here");
  ASSERT_TRUE(notifier.has_value());
  const auto sent = notifier->send("READY=1");
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().message.starts_with("cannot notify the service manager: ")) << sent.error().message;
}

TEST(ServiceNotifier, TakesTheVariableOutOfTheEnvironment) {
  NotifyReceiver receiver(true);
  {
    ScopedEnv set("NOTIFY_SOCKET", receiver.name().c_str());
    EXPECT_TRUE(started_by_service_manager());
    auto notifier = ServiceNotifier::from_environment();
    ASSERT_TRUE(notifier.has_value());
    ASSERT_TRUE(notifier->has_value());
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
    ASSERT_TRUE((*notifier)->send("READY=1").has_value());
    EXPECT_EQ(receiver.next(), "READY=1");
  }
  {
    ScopedEnv unset("NOTIFY_SOCKET", nullptr);
    ScopedEnv no_invocation("INVOCATION_ID", nullptr);
    EXPECT_FALSE(started_by_service_manager());
    auto none = ServiceNotifier::from_environment();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
  }
  {
    ScopedEnv unset("NOTIFY_SOCKET", nullptr);
    ScopedEnv invocation("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(started_by_service_manager());
  }
  {
    ScopedEnv bad("NOTIFY_SOCKET", "relative/notify");
    auto notifier = ServiceNotifier::from_environment();
    EXPECT_FALSE(notifier.has_value());
    EXPECT_EQ(std::getenv("NOTIFY_SOCKET"), nullptr);
  }
}

TEST(ServiceStatus, ReadyThenOneLinePerPageComingOrGoing) {
  NotifyReceiver receiver(true);
  auto status = std::make_shared<ServiceStatus>(ServiceNotifier::open(receiver.name()).value(), 8765,
                                                "desktop");
  status->ready();
  EXPECT_EQ(receiver.next(),
            "READY=1\nSTATUS=listening on 127.0.0.1:8765, 0 pages connected, injector: desktop");
  {
    const ConnectedPage first(status);
    EXPECT_EQ(receiver.next(), "STATUS=listening on 127.0.0.1:8765, 1 page connected, injector: desktop");
    const ConnectedPage second(status);
    EXPECT_EQ(receiver.next(), "STATUS=listening on 127.0.0.1:8765, 2 pages connected, injector: desktop");
  }
  EXPECT_EQ(receiver.next(), "STATUS=listening on 127.0.0.1:8765, 1 page connected, injector: desktop");
  EXPECT_EQ(receiver.next(), "STATUS=listening on 127.0.0.1:8765, 0 pages connected, injector: desktop");
  const ConnectedPage uncounted(nullptr);  // sessions without a status (tests, tools) count nothing
}

TEST(ServiceStatus, ConcurrentPagesEndOnTheTrueCount) {
  NotifyReceiver receiver(true);
  auto status = std::make_shared<ServiceStatus>(ServiceNotifier::open(receiver.name()).value(), 1,
                                                "dry-run");
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  constexpr int kDatagrams = 2 * kThreads * kEach;
  std::vector<std::string> received;
  std::thread manager([&] {
    for (int i = 0; i < kDatagrams; ++i) {
      auto datagram = receiver.next();
      if (!datagram) return;
      received.push_back(std::move(*datagram));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) const ConnectedPage page(status);
    });
  }
  for (auto& t : threads) t.join();
  manager.join();
  EXPECT_EQ(status->pages(), 0U);
  // Every change reached the manager, in the order the count took them: the last shows no page.
  ASSERT_EQ(received.size(), std::size_t{kDatagrams});
  EXPECT_EQ(received.back(), "STATUS=listening on 127.0.0.1:1, 0 pages connected, injector: dry-run");
}
