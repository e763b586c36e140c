#include "support/ws_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <stdexcept>
#include <thread>

namespace testing_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;

struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  std::chrono::milliseconds timeout{};
  std::string pongs;

  // Runs one asynchronous step to completion under the deadline.
  template <class Start>
  beast::error_code step(Start start) {
    beast::error_code result = net::error::would_block;
    beast::get_lowest_layer(ws).expires_after(timeout);
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run();
    return result;
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, Options options) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = options.timeout;
  auto& ws = impl->ws;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  if (auto ec =
          impl->step([&](auto h) { beast::get_lowest_layer(ws).async_connect(endpoint, h); })) {
    throw std::runtime_error("connect: " + ec.message());
  }
  beast::get_lowest_layer(ws).expires_never();
  // As browsers do: without it two messages sent back to back wait out the peer's delayed ACK.
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  ws.set_option(
      websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
        if (origin) req.set(beast::http::field::origin, *origin);
      }));
  ws.read_message_max(128 * 1024 * 1024);
  ws.control_callback(
      [pongs = &impl->pongs](websocket::frame_type kind, beast::string_view payload) {
        if (kind != websocket::frame_type::pong) return;
        if (!pongs->empty()) pongs->push_back('|');
        pongs->append(payload.data(), payload.size());
      });
  // What a browser sends for ws://127.0.0.1:PORT.
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (auto ec = impl->step([&](auto h) { ws.async_handshake(host, "/", h); })) {
    throw std::runtime_error("handshake: " + ec.message());
  }
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

std::string WsClient::read_text() {
  beast::flat_buffer buffer;
  for (;;) {
    if (auto ec = impl_->step([&](auto h) { impl_->ws.async_read(buffer, h); })) {
      throw std::runtime_error("read: " + ec.message());
    }
    if (impl_->ws.got_text()) return beast::buffers_to_string(buffer.data());
    buffer.clear();
  }
}

void WsClient::send_text(std::string_view text) {
  impl_->ws.text(true);
  if (auto ec = impl_->step([&](auto h) { impl_->ws.async_write(net::buffer(text), h); })) {
    throw std::runtime_error("write: " + ec.message());
  }
}

void WsClient::send_binary(std::string_view bytes) {
  impl_->ws.binary(true);
  if (auto ec = impl_->step([&](auto h) { impl_->ws.async_write(net::buffer(bytes), h); })) {
    throw std::runtime_error("write: " + ec.message());
  }
}

void WsClient::send_ping(std::string_view payload) {
  websocket::ping_data data(payload.data(), payload.size());
  if (auto ec = impl_->step([&](auto h) { impl_->ws.async_ping(data, h); })) {
    throw std::runtime_error("ping: " + ec.message());
  }
}

std::string WsClient::pongs() const { return impl_->pongs; }

void WsClient::close() {
  impl_->step([&](auto h) { impl_->ws.async_close(websocket::close_code::normal, h); });
}

void WsClient::drop() {
  beast::error_code ignored;
  beast::get_lowest_layer(impl_->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

std::string raw_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
  if (ec) throw std::runtime_error("connect: " + ec.message());
  const timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  net::write(socket, net::buffer(request), ec);
  if (ec) throw std::runtime_error("write: " + ec.message());
  std::string reply;
  std::array<char, 4096> chunk{};
  for (;;) {
    const std::size_t n = socket.read_some(net::buffer(chunk), ec);
    reply.append(chunk.data(), n);
    if (ec) break;  // the stub closed (or the deadline passed)
  }
  return reply;
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    net::io_context ioc;
    tcp::socket socket(ioc);
    beast::error_code ec;
    socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace testing_support
