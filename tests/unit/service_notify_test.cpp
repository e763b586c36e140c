// Readiness and status datagrams, as the service manager receives them on its own socket.
#include "main/service_notify.h"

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

#include "main/service_status.h"
#include "support/notify_receiver.h"
#include "support/scoped_env.h"

using testing_support::ScopedEnv;

using testing_support::NotifyReceiver;
constexpr auto kAbstract = NotifyReceiver::Kind::Abstract;

TEST(NotifySocketPath, AcceptsPathsAndAbstractNamesOnly) {
  EXPECT_EQ(notify_socket_path("/run/user/1000/systemd/notify").value(),
            "/run/user/1000/systemd/notify");
  EXPECT_EQ(notify_socket_path("@/org/freedesktop/systemd1/notify/1").value(),
            std::string("\0/org/freedesktop/systemd1/notify/1", 35));
  const std::string longest(sizeof(sockaddr_un{}.sun_path) - 1, 'a');
  EXPECT_TRUE(notify_socket_path("/" + longest.substr(1)).has_value());
  for (const std::string& bad : {std::string("run/notify"), std::string("@"), std::string("/"),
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
    NotifyReceiver receiver(abstract ? kAbstract : NotifyReceiver::Kind::Path);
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
  EXPECT_TRUE(sent.error().message.starts_with("cannot notify the service manager: "))
      << sent.error().message;
}

TEST(ServiceNotifier, TakesTheVariableOutOfTheEnvironment) {
  NotifyReceiver receiver(kAbstract);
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
  NotifyReceiver receiver(kAbstract);
  auto status = std::make_shared<ServiceStatus>(ServiceNotifier::open(receiver.name()).value(),
                                                8765, "desktop");
  status->ready();
  EXPECT_EQ(receiver.next(),
            "READY=1\nSTATUS=listening on 127.0.0.1:8765, 0 pages connected, injector: desktop");
  {
    const ConnectedPage first(status);
    EXPECT_EQ(receiver.next(),
              "STATUS=listening on 127.0.0.1:8765, 1 page connected, injector: desktop");
    const ConnectedPage second(status);
    EXPECT_EQ(receiver.next(),
              "STATUS=listening on 127.0.0.1:8765, 2 pages connected, injector: desktop");
  }
  EXPECT_EQ(receiver.next(),
            "STATUS=listening on 127.0.0.1:8765, 1 page connected, injector: desktop");
  EXPECT_EQ(receiver.next(),
            "STATUS=listening on 127.0.0.1:8765, 0 pages connected, injector: desktop");
  const ConnectedPage uncounted(nullptr);  // sessions without a status (tests, tools) count nothing
}

TEST(ServiceStatus, ConcurrentPagesEndOnTheTrueCount) {
  NotifyReceiver receiver(kAbstract);
  auto status =
      std::make_shared<ServiceStatus>(ServiceNotifier::open(receiver.name()).value(), 1, "dry-run");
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
  EXPECT_EQ(received.back(),
            "STATUS=listening on 127.0.0.1:1, 0 pages connected, injector: dry-run");
}
