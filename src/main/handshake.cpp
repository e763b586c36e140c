#include "main/handshake.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "main/peer_owner.h"
#include "main/quiet_peer_notice.h"
#include "support/logging.h"
#include "wire/host_gate.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using logging::Level;
using net::ip::tcp;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;
// Every connection holds a descriptor: one that has not asked for the upgrade by then is closed.
constexpr auto kUpgradeDeadline = std::chrono::seconds(10);
constexpr auto kClosingDeadline = std::chrono::seconds(5);

Error handshake_failed(std::string cause) {
  return Error{std::move(cause)}.context("WebSocket handshake failed");
}

std::optional<std::string_view> first_header(const http::request<http::string_body>& req,
                                             std::string_view name) {
  const auto it = req.find(name);
  if (it == req.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// RFC 6455 4.2.1: the key is 16 bytes in base64, which is always 24 characters ending in "==".
bool is_websocket_key(std::string_view key) {
  if (key.size() != 24 || !key.ends_with("==")) return false;
  return std::all_of(key.begin(), key.end() - 2, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

// Why a request is not an opening handshake (RFC 6455 4.2.1), or nullopt when it is one. Every
// such request is answered here: the WebSocket layer's own checks are looser (it takes an empty
// key), and whatever it would accept must first have passed the Host and origin gates.
std::optional<std::string_view> upgrade_problem(const http::request<http::string_body>& req) {
  if (req.method() != http::verb::get) return "the method is not GET";
  if (req.version() < 11) return "HTTP/1.1 or later is required";
  if (!http::token_list{req[http::field::connection]}.exists("upgrade")) {
    return "the Connection header does not name upgrade";
  }
  if (!http::token_list{req[http::field::upgrade]}.exists("websocket")) {
    return "the Upgrade header does not name websocket";
  }
  const auto key = req[http::field::sec_websocket_key];
  if (req.count(http::field::sec_websocket_key) != 1 ||
      !is_websocket_key(std::string_view(key.data(), key.size()))) {
    return "Sec-WebSocket-Key must be one key of 16 bytes in base64";
  }
  if (req.count(http::field::sec_websocket_version) != 1 ||
      req[http::field::sec_websocket_version] != "13") {
    return "Sec-WebSocket-Version must be 13";
  }
  return std::nullopt;
}

// Like the gates' refusals: no length, the body ends with the connection. The version header
// tells a client speaking another version which one this server speaks (RFC 6455 4.4).
std::string bad_upgrade_response(std::string_view problem) {
  return fmt::format(
      "HTTP/1.1 400 Bad Request\r\nSec-WebSocket-Version: 13\r\n\r\nrc-stub: not a WebSocket "
      "upgrade request: {}\n",
      problem);
}

// Refuses, before a byte is read, a connection opened by another user of this host. A client
// end that is already closed cannot be told apart and is refused too; when it sent nothing it
// was most likely a browser that may not connect.
Result<void> admit_peer(tcp::socket& socket) {
  auto owner = client_socket_owner(socket.native_handle());
  if (!owner) {
    logging::emit(Level::Warn, targets::stub,
                  "connection refused: cannot tell which user opened it",
                  {{"error", logging::Display{owner.error().message}}});
    return fail("the connecting user could not be determined");
  }
  if (!*owner) {
    char byte = 0;
    if (::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      notice_quiet_peer();
      return fail("the peer left without sending a request");
    }
    logging::emit(Level::Warn, targets::stub,
                  "connection refused: its client end closed before its user could be told");
    return fail("the connecting user could not be determined");
  }
  if (**owner != ::geteuid()) {
    logging::emit(Level::Warn, targets::stub, "connection refused: opened by another user",
                  {{"peer_uid", std::uint64_t{**owner}}, {"uid", std::uint64_t{::geteuid()}}});
    return fail("connection from another user");
  }
  return {};
}

net::awaitable<void> refuse(tcp::socket& socket, std::string_view response) {
  co_await net::async_write(socket, net::buffer(response), nothrow);
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

// Checks the peer, reads the upgrade request under its deadline, asks the Host and origin
// gates, then completes or refuses the handshake.
}  // namespace

net::awaitable<Result<std::unique_ptr<WebSocket>>> accept_websocket(tcp::socket socket,
                                                                    const OriginGate& gate) {
  if (auto admitted = admit_peer(socket); !admitted) {
    co_return std::unexpected(handshake_failed(admitted.error().message));
  }
  beast::error_code local_ec;
  const std::uint16_t port = socket.local_endpoint(local_ec).port();
  if (local_ec) co_return std::unexpected(handshake_failed(local_ec.message()));
  beast::tcp_stream stream(std::move(socket));
  stream.expires_after(kUpgradeDeadline);
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  if (auto [ec, n] = co_await http::async_read(stream, buffer, req, nothrow); ec) {
    if (ec == beast::error::timeout) {
      logging::emit(Level::Warn, targets::stub,
                    "closing a connection that sent no upgrade request within 10 s");
    } else if (ec == http::error::end_of_stream || ec == net::error::connection_reset) {
      notice_quiet_peer();
    }
    co_return std::unexpected(handshake_failed(ec.message()));
  }
  stream.expires_never();
  tcp::socket raw = stream.release_socket();
  if (const auto problem = upgrade_problem(req)) {
    logging::emit(Level::Warn, targets::stub,
                  "ws upgrade rejected: not a WebSocket upgrade request",
                  {{"reason", logging::Display{*problem}}});
    const std::string response = bad_upgrade_response(*problem);
    co_await refuse(raw, response);
    co_return std::unexpected(handshake_failed(std::string(*problem)));
  }
  const auto host = req.count(http::field::host) == 1 ? first_header(req, "Host") : std::nullopt;
  if (!check_host(host, port)) {
    const std::string response = host_rejected_response(port);
    co_await refuse(raw, response);
    co_return std::unexpected(handshake_failed("host not allowed"));
  }
  const OriginHeaders headers{first_header(req, "Origin"),
                              first_header(req, "Sec-WebSocket-Origin")};
  if (!check_origin(headers, *gate.allowlist, gate.allow_all_origins)) {
    co_await refuse(raw, kOriginRejectedResponse);
    co_return std::unexpected(handshake_failed("origin not allowed"));
  }
  auto ws = std::make_unique<WebSocket>(std::move(raw), kFrameLimit, kClosingDeadline);
  ws->read_message_max(kMessageLimit);
  ws->auto_fragment(false);
  // Bounds the opening handshake's reply and the closing handshakes: a peer that never answers
  // our Close (after a protocol error, say) cannot hold the session and its release. The layer
  // does not time the teardown after a protocol error; the socket under it does.
  ws->set_option(
      websocket::stream_base::timeout{kClosingDeadline, websocket::stream_base::none(), false});
  if (auto [ec] = co_await ws->async_accept(req, nothrow); ec) {
    co_return std::unexpected(handshake_failed(ec.message()));
  }
  co_return ws;
}
