// The handshake over a real loopback socket: which gate refuses a request (the upgrade check,
// the Host gate, the origin gate) and which request is greeted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "main/session.h"
#include "session_fixture.h"
#include "wire/host_gate.h"

namespace net = boost::asio;
using net::ip::tcp;

namespace {

using session_test::kBlockedHello;
using session_test::Session;
using session_test::SessionServer;

// Which part of the stub answers a request: the upgrade check (our own 400), the Host gate, the
// origin gate (403s), or nobody (the page is greeted).
enum class Decided { Upgrade, Host, Origin, Greeted };

struct HandshakeCase {
  const char* name;
  /// Header edits on a request a page of the built-in allowlist sends: a value replaces the
  /// header, nullopt removes it. "{port}" stands for the stub's port.
  std::vector<std::pair<std::string, std::optional<std::string>>> edits;
  const char* status_line;
  Decided decided;
  const char* reason = "";  // the upgrade check's reason, for Decided::Upgrade
  std::string request_line = "GET / HTTP/1.1";
  std::string extra_headers = "";  // sent as they are, after the others
  bool allow_all = false;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

std::string with_port(std::string text, std::uint16_t port) {
  for (auto at = text.find("{port}"); at != std::string::npos; at = text.find("{port}"))
    text.replace(at, 6, std::to_string(port));
  return text;
}

std::string upgrade_request(const HandshakeCase& c, std::uint16_t port) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Host", "127.0.0.1:{port}"},    {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},       {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
      {"Sec-WebSocket-Version", "13"}, {"Origin", "https://quorvane.app"}};
  for (const auto& [name, value] : c.edits) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == name; });
    if (!value) {
      headers.erase(it);
    } else if (it != headers.end()) {
      it->second = *value;
    } else {
      headers.emplace_back(name, *value);
    }
  }
  std::string request = c.request_line + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  return with_port(request + c.extra_headers + "\r\n", port);
}

// Everything the stub sends back until it closes, or until the end of its greeting.
std::string exchange(std::uint16_t port, const std::string& request) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  const timeval limit{10, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  net::write(socket, net::buffer(request));
  std::string reply;
  std::array<char, 4096> chunk{};
  boost::system::error_code ec;
  while (!ec && !reply.ends_with(R"("os":"linux"}})")) {
    reply.append(chunk.data(), socket.read_some(net::buffer(chunk), ec));
  }
  return reply;
}

class Handshake : public Session, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(Handshake, IsDecidedByTheRightGate) {
  const HandshakeCase& c = GetParam();
  SessionServer server(c.allow_all);
  const std::string reply = exchange(server.port(), upgrade_request(c, server.port()));
  EXPECT_TRUE(reply.starts_with(std::string(c.status_line) + "\r\n")) << reply;
  switch (c.decided) {
    case Decided::Upgrade:
      EXPECT_EQ(reply, std::string(c.status_line) +
                           "\r\nSec-WebSocket-Version: 13\r\n\r\nrc-stub: not a WebSocket "
                           "upgrade request: " +
                           c.reason + "\n");
      break;
    case Decided::Host:
      EXPECT_EQ(reply, host_rejected_response(server.port()));
      break;
    case Decided::Origin:
      EXPECT_EQ(reply, "HTTP/1.1 403 Forbidden\r\n\r\nrc-stub: origin not allowed\n");
      break;
    case Decided::Greeted:
      EXPECT_TRUE(reply.ends_with(kBlockedHello)) << reply;
      break;
  }
  // A refused request never becomes a session: nothing to release. The greeted client leaves
  // without a Close.
  const bool greeted = c.decided == Decided::Greeted;
  EXPECT_EQ(server.wait_ended(1), std::vector<std::string>{greeted ? "WebSocket read failed"
                                                                   : "WebSocket handshake failed"});
  EXPECT_EQ(server.injector().count("release_all"), greeted ? 1 : 0);
}

constexpr const char* kBadKey = "Sec-WebSocket-Key must be one key of 16 bytes in base64";
const HandshakeCase kHandshakes[] = {
    {"allowed_page", {}, "HTTP/1.1 101 Switching Protocols", Decided::Greeted},
    {"token_lists_and_letter_case",
     {{"Connection", "keep-alive, Upgrade"},
      {"Upgrade", "WebSocket"},
      {"Origin", "HTTPS://WWW.QUORVANE.APP"}},
     "HTTP/1.1 101 Switching Protocols",
     Decided::Greeted},
    // An empty key is what the WebSocket layer lets through: it must not skip the gates.
    {"empty_key_foreign_origin",
     {{"Sec-WebSocket-Key", ""}, {"Origin", "https://evil.example"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"empty_key_foreign_host",
     {{"Sec-WebSocket-Key", ""}, {"Host", "evil.example:{port}"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"empty_key_all_origins_allowed",
     {{"Sec-WebSocket-Key", ""}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey,
     "GET / HTTP/1.1",
     "",
     true},
    {"missing_key_foreign_origin",
     {{"Sec-WebSocket-Key", std::nullopt}, {"Origin", "https://evil.example"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"key_of_15_bytes",
     {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAA"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"key_of_17_bytes",
     {{"Sec-WebSocket-Key", "AAAAAAAAAAAAAAAAAAAAAAA="}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"key_not_base64",
     {{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j!!=="}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey},
    {"two_keys",
     {},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     kBadKey,
     "GET / HTTP/1.1",
     "Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAA==\r\n"},
    {"wrong_version",
     {{"Sec-WebSocket-Version", "8"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "Sec-WebSocket-Version must be 13"},
    {"missing_version",
     {{"Sec-WebSocket-Version", std::nullopt}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "Sec-WebSocket-Version must be 13"},
    {"post",
     {},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "the method is not GET",
     "POST / HTTP/1.1"},
    {"http_1_0",
     {},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "HTTP/1.1 or later is required",
     "GET / HTTP/1.0"},
    {"no_upgrade_header",
     {{"Upgrade", std::nullopt}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "the Upgrade header does not name websocket"},
    {"upgrade_to_another_protocol",
     {{"Upgrade", "h2c"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "the Upgrade header does not name websocket"},
    {"no_connection_upgrade",
     {{"Connection", "keep-alive"}},
     "HTTP/1.1 400 Bad Request",
     Decided::Upgrade,
     "the Connection header does not name upgrade"},
    {"foreign_host", {{"Host", "evil.example:{port}"}}, "HTTP/1.1 403 Forbidden", Decided::Host},
    {"host_without_port", {{"Host", "127.0.0.1"}}, "HTTP/1.1 403 Forbidden", Decided::Host},
    {"two_hosts",
     {},
     "HTTP/1.1 403 Forbidden",
     Decided::Host,
     "",
     "GET / HTTP/1.1",
     "Host: 127.0.0.1:{port}\r\n"},
    {"foreign_host_all_origins_allowed",
     {{"Host", "evil.example:{port}"}},
     "HTTP/1.1 403 Forbidden",
     Decided::Host,
     "",
     "GET / HTTP/1.1",
     "",
     true},
    {"foreign_origin",
     {{"Origin", "https://quorvane.app.evil.com"}},
     "HTTP/1.1 403 Forbidden",
     Decided::Origin},
    {"no_origin", {{"Origin", std::nullopt}}, "HTTP/1.1 403 Forbidden", Decided::Origin},
    {"foreign_origin_all_origins_allowed",
     {{"Origin", "https://evil.example"}},
     "HTTP/1.1 101 Switching Protocols",
     Decided::Greeted,
     "",
     "GET / HTTP/1.1",
     "",
     true},
};

INSTANTIATE_TEST_SUITE_P(Session, Handshake, ::testing::ValuesIn(kHandshakes),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
