#pragma once
// A small blocking WebSocket client for tests: what a page does, with a deadline on every step.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

/// Origin that the stub's built-in allowlist admits.
inline constexpr std::string_view kAllowedOrigin = "https://quorvane.app";

class WsClient {
 public:
  struct Options {
    std::optional<std::string> origin = std::string(kAllowedOrigin);
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
  };
  /// Connects to 127.0.0.1:port and completes the handshake; throws std::runtime_error on failure.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, Options options);
  static std::unique_ptr<WsClient> connect(std::uint16_t port) { return connect(port, Options{}); }
  ~WsClient();

  /// The next text message; throws when none arrives before the deadline or the connection ends.
  std::string read_text();
  void send_text(std::string_view text);
  void send_binary(std::string_view bytes);
  void send_ping(std::string_view payload);
  /// The payload of the pongs received so far, in order, joined by '|'.
  [[nodiscard]] std::string pongs() const;
  /// Sends a Close frame and waits for the stub's answer.
  void close();
  /// Ends the TCP connection without a Close frame.
  void drop();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// Sends `request` as raw bytes to 127.0.0.1:port and returns everything read until the stub
/// closes.
std::string raw_exchange(std::uint16_t port, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

/// Waits until 127.0.0.1:port accepts TCP connections.
bool wait_for_port(std::uint16_t port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace testing_support
