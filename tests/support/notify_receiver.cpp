#include "support/notify_receiver.h"

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace testing_support {

NotifyReceiver::NotifyReceiver(Kind kind) {
  static std::atomic<int> counter{0};
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t length = 0;
  if (kind == Kind::Abstract) {
    name_ = "@qrs-notify-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    std::memcpy(addr.sun_path + 1, name_.data() + 1, name_.size() - 1);  // sun_path[0] stays NUL
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size());
  } else {
    char dir[] = "/tmp/qrs-notify-XXXXXX";
    if (::mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = dir;
    name_ = dir_ + "/notify";
    std::memcpy(addr.sun_path, name_.c_str(), name_.size() + 1);
    length = sizeof addr;
  }
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot bind the notify socket " + name_);
  }
}

NotifyReceiver::~NotifyReceiver() {
  ::close(fd_);
  if (!dir_.empty()) {
    ::unlink(name_.c_str());
    ::rmdir(dir_.c_str());
  }
}

std::optional<std::string> NotifyReceiver::next(std::chrono::milliseconds deadline) const {
  pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
  if (::poll(&pfd, 1, static_cast<int>(deadline.count())) != 1) return std::nullopt;
  char buf[4096];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace testing_support
