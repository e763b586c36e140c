#include "main/service_notify.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

constexpr long kSendTimeoutMicros = 200'000;

Error os_error(int err) { return Error{fmt::format("{} (os error {})", std::strerror(err), err)}; }

bool set_and_not_empty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

bool started_by_service_manager() {
  return set_and_not_empty("INVOCATION_ID") || set_and_not_empty("NOTIFY_SOCKET");
}

Result<std::string> notify_socket_path(std::string_view value) {
  std::string path(value);
  if (value.starts_with('@')) {
    path[0] = '\0';  // Linux abstract namespace: the name is the bytes after a leading NUL
  } else if (!value.starts_with('/')) {
    return fail(
        fmt::format("NOTIFY_SOCKET is neither an absolute path nor an abstract name: {}", value));
  }
  if (path.size() < 2 || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    return fail(fmt::format("NOTIFY_SOCKET does not fit a unix socket address: {}", value));
  }
  if (value.substr(1).find('\0') != std::string_view::npos) {
    return fail("NOTIFY_SOCKET holds a NUL byte");
  }
  return path;
}

Result<std::optional<ServiceNotifier>> ServiceNotifier::from_environment() {
  const char* value = std::getenv("NOTIFY_SOCKET");
  if (value == nullptr || value[0] == '\0') {
    ::unsetenv("NOTIFY_SOCKET");
    return std::optional<ServiceNotifier>{};
  }
  auto notifier = open(value);
  ::unsetenv("NOTIFY_SOCKET");  // `value` points into the environment: used up before this
  if (!notifier) return std::unexpected(std::move(notifier).error());
  return std::optional<ServiceNotifier>(std::move(*notifier));
}

Result<ServiceNotifier> ServiceNotifier::open(std::string_view value) {
  auto path = notify_socket_path(value);
  if (!path) return std::unexpected(std::move(path).error());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno).context("cannot open a socket to the service manager"));
  ServiceNotifier notifier(fd, std::move(*path));
  // A burst of pages can fill the manager's queue for a moment: wait for room, but never long,
  // since the sender is a runtime worker that has pages to serve.
  const timeval timeout{.tv_sec = 0, .tv_usec = kSendTimeoutMicros};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
    return fail(os_error(errno).context("cannot set a send timeout on the service manager socket"));
  }
  return notifier;
}

ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> ServiceNotifier::send(std::string_view state) const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // An abstract name is exactly its bytes; a path is terminated by the NUL the zeroing left.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size() +
                                             (path_[0] == '\0' ? 0 : 1));
  for (;;) {
    const ssize_t sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&addr), length);
    if (sent >= 0) return {};
    if (errno == EINTR) continue;
    const int err = errno;
    return fail(fmt::format("cannot notify the service manager: {} (os error {})",
                            std::strerror(err), err));
  }
}
