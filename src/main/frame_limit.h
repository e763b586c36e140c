#pragma once
// The WebSocket layer bounds whole messages but not single frames, and it waits without a limit
// for the peer to end a closing handshake that the layer started itself (after a protocol error).
// A stream wrapper under it reads the frame headers of everything the client sends and fails the
// read that brings in a header announcing a larger payload, before any of that payload is
// buffered; and its teardown closes the socket when the peer has not finished by a deadline.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>

/// The largest frame payload a client may send: 16 MiB.
inline constexpr std::uint64_t kFrameLimit = 16 * 1024 * 1024;

/// The read error of a frame over the limit.
const boost::system::error_category& frame_limit_category();
inline boost::system::error_code frame_too_large() { return {1, frame_limit_category()}; }

/// Follows the frame headers of a client-to-server byte stream (RFC 6455 5.2), from a frame
/// boundary on, however the bytes are split.
class FrameSizeWatch {
 public:
  explicit FrameSizeWatch(std::uint64_t limit) : limit_(limit) {}
  /// Takes the next received bytes. False once a header has announced a payload above the limit;
  /// it stays false.
  bool feed(const unsigned char* data, std::size_t size);
  [[nodiscard]] bool exceeded() const { return exceeded_; }

 private:
  enum class Part : std::uint8_t { Opcode, Length, ExtendedLength, MaskKey, Payload };
  void header_done();

  std::uint64_t limit_;
  Part part_ = Part::Opcode;
  bool masked_ = false;
  unsigned bytes_left_ = 0;  // of the extended length or the mask key
  std::uint64_t payload_ = 0;
  bool exceeded_ = false;
};

/// A connected TCP socket whose reads go through a FrameSizeWatch: the layer under a WebSocket.
class FrameLimitedSocket {
 public:
  using next_layer_type = boost::asio::ip::tcp::socket;
  using executor_type = next_layer_type::executor_type;

  FrameLimitedSocket(next_layer_type socket, std::uint64_t limit,
                     std::chrono::steady_clock::duration teardown_deadline)
      : socket_(std::move(socket)), watch_(limit), teardown_deadline_(teardown_deadline) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  next_layer_type& next_layer() noexcept { return socket_; }
  [[nodiscard]] std::chrono::steady_clock::duration teardown_deadline() const {
    return teardown_deadline_;
  }
  const next_layer_type& next_layer() const noexcept { return socket_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(boost::beast::error_code, std::size_t)>(
        [this, buffers, started = false](auto& self, boost::beast::error_code ec = {},
                                         std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            if (watch_.exceeded()) return self.complete(frame_too_large(), 0);
            socket_.async_read_some(buffers, std::move(self));
            return;
          }
          if (!ec && !feed(buffers, n)) ec = frame_too_large();
          self.complete(ec, n);
        },
        handler, socket_);
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class MutableBuffers>
  bool feed(const MutableBuffers& buffers, std::size_t n) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         n > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::mutable_buffer piece = *it;
      const std::size_t used = std::min(n, piece.size());
      if (!watch_.feed(static_cast<const unsigned char*>(piece.data()), used)) return false;
      n -= used;
    }
    return true;
  }

  next_layer_type socket_;
  FrameSizeWatch watch_;
  std::chrono::steady_clock::duration teardown_deadline_;
};

// The closing handshake's teardown is the socket's own.
void teardown(boost::beast::role_type role, FrameLimitedSocket& stream,
              boost::beast::error_code& ec);

// The socket's own teardown (send our FIN, read until the peer's), bounded by the deadline. The
// socket's executor is the runtime's one thread, so the timer and the teardown never run at once.
template <class Handler>
void async_teardown(boost::beast::role_type role, FrameLimitedSocket& stream, Handler&& handler) {
  namespace net = boost::asio;
  using boost::beast::websocket::async_teardown;
  auto timer = std::make_shared<net::steady_timer>(stream.get_executor());
  auto finished = std::make_shared<bool>(false);
  timer->expires_after(stream.teardown_deadline());
  timer->async_wait([finished, &socket = stream.next_layer()](boost::beast::error_code ec) {
    if (ec || *finished) return;
    boost::beast::error_code ignored;
    socket.close(ignored);  // the teardown then ends with an error
  });
  auto executor = net::get_associated_executor(handler, stream.get_executor());
  async_teardown(
      role, stream.next_layer(),
      net::bind_executor(executor, [timer, finished, handler = std::forward<Handler>(handler)](
                                       boost::beast::error_code ec) mutable {
        *finished = true;
        timer->cancel();
        std::move(handler)(ec);
      }));
}
