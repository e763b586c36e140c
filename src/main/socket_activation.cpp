#include "main/socket_activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int kFirstPassedFd = 3;  // SD_LISTEN_FDS_START

Error os_error(int err) { return Error{fmt::format("{} (os error {})", std::strerror(err), err)}; }

std::optional<long> parse_decimal(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  long value = 0;
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (ec != std::errc{} || end != view.data() + view.size() || view.empty()) return std::nullopt;
  return value;
}

Result<int> int_option(int fd, int level, int name, const char* what) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(fd, level, name, &value, &length) != 0) {
    return fail(os_error(errno).context(fmt::format("cannot read {} of fd {}", what, fd)));
  }
  return value;
}

}  // namespace

Result<std::uint16_t> check_loopback_listener(int fd) {
  struct stat st = {};
  if (::fstat(fd, &st) != 0)
    return fail(os_error(errno).context(fmt::format("fd {} is not open", fd)));
  if (!S_ISSOCK(st.st_mode)) return fail(fmt::format("fd {} is not a socket", fd));
  auto type = int_option(fd, SOL_SOCKET, SO_TYPE, "the socket type");
  if (!type) return std::unexpected(std::move(type).error());
  auto protocol = int_option(fd, SOL_SOCKET, SO_PROTOCOL, "the protocol");
  if (!protocol) return std::unexpected(std::move(protocol).error());
  if (*type != SOCK_STREAM || *protocol != IPPROTO_TCP) {
    return fail(fmt::format("fd {} is not a TCP socket", fd));
  }
  auto listening = int_option(fd, SOL_SOCKET, SO_ACCEPTCONN, "the listening state");
  if (!listening) return std::unexpected(std::move(listening).error());
  if (*listening == 0) return fail(fmt::format("fd {} is not listening", fd));

  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    return fail(os_error(errno).context(fmt::format("cannot read the address of fd {}", fd)));
  }
  if (storage.ss_family != AF_INET) {
    return fail(fmt::format("fd {} is not bound to 127.0.0.1 (not an IPv4 socket)", fd));
  }
  const auto& addr = reinterpret_cast<const sockaddr_in&>(storage);
  // The stub serves the loopback interface only, also when someone else chose the address.
  if (ntohl(addr.sin_addr.s_addr) != INADDR_LOOPBACK) {
    char text[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
    return fail(
        fmt::format("fd {} is bound to {}:{}, not to 127.0.0.1", fd, text, ntohs(addr.sin_port)));
  }
  return ntohs(addr.sin_port);
}

Result<std::optional<ActivatedSocket>> take_activated_socket() {
  const std::optional<long> pid = parse_decimal(std::getenv("LISTEN_PID"));
  const char* fds_text = std::getenv("LISTEN_FDS");
  const std::string fds_copy = fds_text == nullptr ? std::string() : std::string(fds_text);
  const bool present = std::getenv("LISTEN_PID") != nullptr || fds_text != nullptr;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  // Variables left over for another process (a parent that did not clear them) are not ours.
  if (!present || !pid || *pid != static_cast<long>(::getpid()))
    return std::optional<ActivatedSocket>{};

  const std::optional<long> count = parse_decimal(fds_copy.c_str());
  const auto context = [](Error error) {
    return std::unexpected(std::move(error).context("unusable socket from the service manager"));
  };
  if (!count || *count < 0)
    return context(Error{fmt::format("LISTEN_FDS is not a count: {}", fds_copy)});
  if (*count == 0) return std::optional<ActivatedSocket>{};
  if (*count != 1) {
    return context(
        Error{fmt::format("{} sockets passed, expected one listening TCP socket", *count)});
  }
  auto port = check_loopback_listener(kFirstPassedFd);
  if (!port) return context(std::move(port).error());
  const int flags = ::fcntl(kFirstPassedFd, F_GETFL);
  if (flags < 0 || ::fcntl(kFirstPassedFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC) != 0) {
    return context(os_error(errno).context("cannot make fd 3 non-blocking and close-on-exec"));
  }
  return std::optional<ActivatedSocket>(ActivatedSocket{kFirstPassedFd, *port});
}
