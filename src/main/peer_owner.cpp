#include "main/peer_owner.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

struct Ends {
  sockaddr_storage local{};  // ours: the listening address
  sockaddr_storage peer{};   // the client's end
};

Error os_error(std::string_view what, int err) {
  return Error{fmt::format("{}: {} (os error {})", what, std::strerror(err), err)};
}

Result<Ends> ends_of(int fd) {
  Ends ends;
  socklen_t len = sizeof ends.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &len) != 0) {
    return fail(os_error("getsockname", errno));
  }
  len = sizeof ends.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &len) != 0) {
    return fail(os_error("getpeername", errno));
  }
  if (ends.local.ss_family != ends.peer.ss_family ||
      (ends.local.ss_family != AF_INET && ends.local.ss_family != AF_INET6)) {
    return fail("not a TCP connection over IPv4 or IPv6");
  }
  return ends;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Fills an inet_diag socket id with the client's end as source and ours as destination.
void describe_client_end(const Ends& ends, inet_diag_sockid& id) {
  if (ends.local.ss_family == AF_INET) {
    const auto& peer = reinterpret_cast<const sockaddr_in&>(ends.peer);
    const auto& local = reinterpret_cast<const sockaddr_in&>(ends.local);
    id.idiag_sport = peer.sin_port;
    id.idiag_dport = local.sin_port;
    std::memcpy(id.idiag_src, &peer.sin_addr, sizeof peer.sin_addr);
    std::memcpy(id.idiag_dst, &local.sin_addr, sizeof local.sin_addr);
  } else {
    const auto& peer = reinterpret_cast<const sockaddr_in6&>(ends.peer);
    const auto& local = reinterpret_cast<const sockaddr_in6&>(ends.local);
    id.idiag_sport = peer.sin6_port;
    id.idiag_dport = local.sin6_port;
    std::memcpy(id.idiag_src, &peer.sin6_addr, sizeof peer.sin6_addr);
    std::memcpy(id.idiag_dst, &local.sin6_addr, sizeof local.sin6_addr);
  }
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
}

// Asks the kernel for exactly one socket. An error means the diagnostics could not be asked at
// all; "not found" is an answer (nullopt).
Result<std::optional<uid_t>> ask_socket_diagnostics(const Ends& ends) {
  const Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return fail(os_error("netlink socket", errno));
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.header.nlmsg_seq = 1;
  query.request.sdiag_family = static_cast<std::uint8_t>(ends.local.ss_family);
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = ~0U;
  describe_client_end(ends, query.request.id);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return fail(os_error("netlink send", errno));
  }
  timeval wait{.tv_sec = 1, .tv_usec = 0};
  ::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  const ssize_t got = ::recv(nl.get(), reply.data(), reply.size(), 0);
  if (got < 0) return fail(os_error("netlink receive", errno));
  auto left = static_cast<unsigned>(got);
  for (auto* msg = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(msg, left);
       msg = NLMSG_NEXT(msg, left)) {
    if (msg->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
      if (error->error == -ENOENT) return std::optional<uid_t>{};
      return fail(os_error("socket diagnostics", -error->error));
    }
    if (msg->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(msg));
    // A listening socket would also match a lookup; only the connected client end counts.
    if (found->id.idiag_sport != query.request.id.idiag_sport ||
        found->id.idiag_dport != query.request.id.idiag_dport) {
      continue;
    }
    if (found->idiag_state == TCP_TIME_WAIT) return std::optional<uid_t>{};
    return std::optional<uid_t>{found->idiag_uid};
  }
  return std::optional<uid_t>{};
}

// /proc/net/tcp lists "sl local rem st queues timer retransmits uid ...", addresses as the
// 32-bit value in hex and ports in hex.
Result<std::optional<uid_t>> read_proc_net_tcp(const Ends& ends) {
  if (ends.local.ss_family != AF_INET) return fail("no socket diagnostics for IPv6");
  const auto& peer = reinterpret_cast<const sockaddr_in&>(ends.peer);
  const auto& local = reinterpret_cast<const sockaddr_in&>(ends.local);
  std::ifstream table("/proc/net/tcp");
  if (!table) return fail("cannot read /proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column titles
  while (std::getline(table, line)) {
    unsigned local_addr = 0, local_port = 0, rem_addr = 0, rem_port = 0, state = 0;
    unsigned long uid = 0;
    if (std::sscanf(line.c_str(), " %*d: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &local_addr,
                    &local_port, &rem_addr, &rem_port, &state, &uid) != 6) {
      continue;
    }
    if (local_addr != peer.sin_addr.s_addr || local_port != ntohs(peer.sin_port) ||
        rem_addr != local.sin_addr.s_addr || rem_port != ntohs(local.sin_port)) {
      continue;
    }
    if (state == TCP_TIME_WAIT) return std::optional<uid_t>{};
    return std::optional<uid_t>{static_cast<uid_t>(uid)};
  }
  return std::optional<uid_t>{};
}

}  // namespace

Result<std::optional<uid_t>> client_socket_owner(int fd) {
  auto ends = ends_of(fd);
  if (!ends) return fail(std::move(ends).error());
  auto asked = ask_socket_diagnostics(*ends);
  if (asked) return asked;
  auto read = read_proc_net_tcp(*ends);
  if (read) return read;
  return fail(std::move(asked).error());
}
