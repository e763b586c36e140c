#include "support/ws_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <thread>

// Plain sockets rather than a WebSocket library: the client is compiled into every test build
// (sanitizers included), and a library's coroutine templates made it one of the slowest files to
// compile. A test client needs only the framing a browser uses: masked frames from the client,
// unmasked ones from the server, fragments joined, pings answered, pongs kept.

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

enum Opcode : unsigned char {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

struct Frame {
  bool fin = false;
  unsigned char opcode = 0;
  std::string payload;
};

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

void wait_until_ready(int fd, short events, Clock::time_point deadline, const char* what) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) throw std::runtime_error(std::string(what) + ": timed out");
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) fail(what, errno);
  }
}

/// A non-blocking TCP connection to 127.0.0.1:port, or throws.
int connect_loopback(std::uint16_t port, Clock::time_point deadline) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket", errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int error = errno;
    if (error != EINPROGRESS) {
      ::close(fd);
      fail("connect", error);
    }
    try {
      wait_until_ready(fd, POLLOUT, deadline, "connect");
    } catch (...) {
      ::close(fd);
      throw;
    }
    int result = 0;
    socklen_t size = sizeof result;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size);
    if (result != 0) {
      ::close(fd);
      fail("connect", result);
    }
  }
  return fd;
}

void send_all(int fd, std::string_view bytes, Clock::time_point deadline, const char* what) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_until_ready(fd, POLLOUT, deadline, what);
    } else if (n < 0 && errno != EINTR) {
      fail(what, errno);
    }
  }
}

/// Appends what arrives to `buffer`; false when the peer closed.
bool receive_some(int fd, std::string& buffer, Clock::time_point deadline, const char* what) {
  std::array<char, 16384> chunk{};
  for (;;) {
    const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0) return false;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_until_ready(fd, POLLIN, deadline, what);
    } else if (errno != EINTR) {
      fail(what, errno);
    }
  }
}

std::string base64(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned value = (data[i] << 16) | ((i + 1 < size ? data[i + 1] : 0) << 8) |
                           (i + 2 < size ? data[i + 2] : 0);
    out += kDigits[(value >> 18) & 63];
    out += kDigits[(value >> 12) & 63];
    out += i + 1 < size ? kDigits[(value >> 6) & 63] : '=';
    out += i + 2 < size ? kDigits[value & 63] : '=';
  }
  return out;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

struct WsClient::Impl {
  int fd = -1;
  std::chrono::milliseconds timeout{};
  std::string received;  // bytes read but not yet taken as a frame
  std::string pongs;
  std::mt19937 random{std::random_device{}()};
  bool close_sent = false;

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  [[nodiscard]] Clock::time_point deadline() const { return Clock::now() + timeout; }

  // Client frames are always masked (RFC 6455 5.3); one frame per message.
  void send_frame(unsigned char opcode, std::string_view payload, const char* what) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    const std::size_t size = payload.size();
    if (size < 126) {
      frame += static_cast<char>(0x80 | size);
    } else if (size <= 0xFFFF) {
      frame += static_cast<char>(0x80 | 126);
      for (int shift = 8; shift >= 0; shift -= 8)
        frame += static_cast<char>((size >> shift) & 0xFF);
    } else {
      frame += static_cast<char>(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8)
        frame += static_cast<char>((size >> shift) & 0xFF);
    }
    std::array<unsigned char, 4> mask{};
    for (auto& byte : mask) byte = static_cast<unsigned char>(random());
    frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
    const std::size_t start = frame.size();
    frame.append(payload);
    for (std::size_t i = 0; i < size; ++i) frame[start + i] ^= static_cast<char>(mask[i % 4]);
    send_all(fd, frame, deadline(), what);
  }

  // After the closing handshake the server ends the TCP connection and waits for the client to do
  // the same (RFC 6455 7.1.1): stop sending, read to the end, close.
  void tear_down(Clock::time_point until) {
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    std::string ignored;
    try {
      while (receive_some(fd, ignored, until, "close")) ignored.clear();
    } catch (const std::runtime_error&) {
      // A peer that never ends the connection: closing it here is all that is left.
    }
    ::close(fd);
    fd = -1;
  }

  // Reads until `count` bytes are buffered; false when the peer closed first.
  bool fill(std::size_t count, Clock::time_point until, const char* what) {
    while (received.size() < count) {
      if (!receive_some(fd, received, until, what)) return false;
    }
    return true;
  }

  std::optional<Frame> read_frame(Clock::time_point until, const char* what) {
    if (!fill(2, until, what)) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received[i]); };
    Frame frame;
    frame.fin = (byte(0) & 0x80) != 0;
    frame.opcode = byte(0) & 0x0F;
    const bool masked = (byte(1) & 0x80) != 0;
    std::uint64_t size = byte(1) & 0x7F;
    std::size_t header = 2;
    if (size >= 126) {
      const std::size_t extra = size == 126 ? 2 : 8;
      if (!fill(header + extra, until, what)) return std::nullopt;
      size = 0;
      for (std::size_t i = 0; i < extra; ++i) size = (size << 8) | byte(header + i);
      header += extra;
    }
    std::array<unsigned char, 4> mask{};
    if (masked) {
      if (!fill(header + 4, until, what)) return std::nullopt;
      for (std::size_t i = 0; i < 4; ++i) mask[i] = byte(header + i);
      header += 4;
    }
    if (!fill(header + size, until, what)) return std::nullopt;
    frame.payload = received.substr(header, size);
    if (masked) {
      for (std::size_t i = 0; i < frame.payload.size(); ++i)
        frame.payload[i] ^= static_cast<char>(mask[i % 4]);
    }
    received.erase(0, header + size);
    return frame;
  }

  // Control frames are handled where they arrive, as a browser does; data frames are returned.
  std::optional<Frame> read_data_frame(Clock::time_point until, const char* what) {
    for (;;) {
      auto frame = read_frame(until, what);
      if (!frame) return std::nullopt;
      switch (frame->opcode) {
        case kPing:
          send_frame(kPong, frame->payload, what);
          break;
        case kPong:
          if (!pongs.empty()) pongs.push_back('|');
          pongs += frame->payload;
          break;
        case kClose:
          if (!close_sent) {
            close_sent = true;
            send_frame(kClose, frame->payload.substr(0, 2), what);
          }
          tear_down(until);
          return std::nullopt;
        default:
          return frame;
      }
    }
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  const auto until = impl->deadline();
  impl->fd = connect_loopback(port, until);
  // As browsers do: without it two messages sent back to back wait out the peer's delayed ACK.
  const int on = 1;
  ::setsockopt(impl->fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  std::array<unsigned char, 16> nonce{};
  for (auto& byte : nonce) byte = static_cast<unsigned char>(impl->random());
  // What a browser sends for ws://127.0.0.1:PORT.
  std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                        base64(nonce.data(), nonce.size()) + "\r\nSec-WebSocket-Version: 13\r\n";
  if (options.origin) request += "Origin: " + *options.origin + "\r\n";
  request += "\r\n";
  send_all(impl->fd, request, until, "handshake");

  std::size_t end = std::string::npos;
  while ((end = impl->received.find("\r\n\r\n")) == std::string::npos) {
    if (!receive_some(impl->fd, impl->received, until, "handshake")) {
      throw std::runtime_error("handshake: the stub closed the connection");
    }
  }
  const std::string head = impl->received.substr(0, end);
  impl->received.erase(0, end + 4);
  if (!head.starts_with("HTTP/1.1 101 ") ||
      lower(head).find("\r\nupgrade: websocket") == std::string::npos) {
    throw std::runtime_error("handshake: declined: " + head.substr(0, head.find("\r\n")));
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::string WsClient::read_text() {
  const auto until = impl_->deadline();
  std::string message;
  bool text = false;
  for (;;) {
    auto frame = impl_->read_data_frame(until, "read");
    if (!frame) throw std::runtime_error("read: the connection was closed");
    if (frame->opcode != kContinuation) {
      message.clear();
      text = frame->opcode == kText;
    }
    message += frame->payload;
    if (frame->fin && text) return message;
    if (frame->fin) message.clear();
  }
}

void WsClient::send_text(std::string_view text) { impl_->send_frame(kText, text, "write"); }

void WsClient::send_binary(std::string_view bytes) { impl_->send_frame(kBinary, bytes, "write"); }

// The pong is taken by a later read, as a browser's would be.
void WsClient::send_ping(std::string_view payload) { impl_->send_frame(kPing, payload, "ping"); }

std::string WsClient::pongs() const { return impl_->pongs; }

void WsClient::close() {
  try {
    if (!impl_->close_sent) {
      impl_->close_sent = true;
      impl_->send_frame(kClose, std::string_view("\x03\xe8", 2), "close");
    }
    // Wait for the stub's Close (or the end of the connection), dropping what comes before it.
    const auto until = impl_->deadline();
    for (;;) {
      auto frame = impl_->read_frame(until, "close");
      if (!frame || frame->opcode == kClose) break;
    }
    impl_->tear_down(until);
  } catch (const std::runtime_error&) {
    // As before: a close that cannot complete is not the test's failure; the reads after it are.
  }
}

void WsClient::drop() {
  if (impl_->fd < 0) return;
  ::shutdown(impl_->fd, SHUT_RDWR);
  ::close(impl_->fd);
  impl_->fd = -1;
}

std::string raw_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  const int fd = connect_loopback(port, until);
  std::string reply;
  try {
    send_all(fd, request, until, "write");
    // Everything until the stub closes (or the deadline passes).
    while (receive_some(fd, reply, until, "read")) {
    }
  } catch (const std::runtime_error&) {
    if (reply.empty() && Clock::now() < until) {
      ::close(fd);
      throw;
    }
  }
  ::close(fd);
  return reply;
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    try {
      ::close(connect_loopback(port, until));
      return true;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  return false;
}

}  // namespace testing_support
