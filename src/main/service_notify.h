#pragma once
// Talking to the service manager that started this process, without its client library: the
// notification protocol is one datagram per message to the unix socket named by NOTIFY_SOCKET.

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

/// True when a service manager started this process: it sets INVOCATION_ID for every service it
/// runs, and NOTIFY_SOCKET for those that report readiness.
bool started_by_service_manager();

/// The socket address bytes (sun_path) that a NOTIFY_SOCKET value names: "/run/..." as is, and
/// "@name" as an abstract address, "\0name". Fails on other forms and on values too long to fit.
Result<std::string> notify_socket_path(std::string_view value);

class ServiceNotifier {
 public:
  /// Reads NOTIFY_SOCKET and removes it from the environment, so that nothing this process starts
  /// reports in its name. nullopt when it is not set or empty; an error when it is unusable.
  static Result<std::optional<ServiceNotifier>> from_environment();
  /// A notifier for the socket named by `value`, in NOTIFY_SOCKET's form.
  static Result<ServiceNotifier> open(std::string_view value);

  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&&) = delete;
  ~ServiceNotifier();

  /// Sends `state` (newline-separated assignments such as "READY=1\nSTATUS=...") as one datagram.
  /// Waits at most 200 ms for room in the manager's queue; then the message is lost and the error
  /// says so.
  [[nodiscard]] Result<void> send(std::string_view state) const;

 private:
  ServiceNotifier(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};
