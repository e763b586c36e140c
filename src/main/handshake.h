#pragma once
// Admission and the opening handshake of one connection: the peer's user, the upgrade request
// under its deadline, the Host and origin gates, then the WebSocket or a refusal.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>

#include "main/frame_limit.h"
#include "support/error.h"
#include "wire/origin_gate.h"

using WebSocket = boost::beast::websocket::stream<FrameLimitedSocket>;

/// What the origin gate admits.
struct OriginGate {
  std::shared_ptr<const OriginAllowlist> allowlist;
  bool allow_all_origins = false;
};

/// Refuses a connection opened by another user of this host before a byte is read, reads the
/// upgrade request (10 s at most), asks the Host and origin gates and answers a refusal itself;
/// otherwise completes the handshake. The error says why there is no WebSocket.
boost::asio::awaitable<Result<std::unique_ptr<WebSocket>>> accept_websocket(
    boost::asio::ip::tcp::socket socket, const OriginGate& gate);
