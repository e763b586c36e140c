#include "main/session.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "backends/backend_registry.h"
#include "keys/typed_text.h"
#include "main/frame_limit.h"
#include "main/peer_owner.h"
#include "main/quiet_peer_notice.h"
#include "permissions/permission_step.h"
#include "permissions/probe.h"
#include "support/logging.h"
#include "support/overloaded.h"
#include "wire/host_gate.h"
#include "wire/wire_protocol.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using logging::Level;
using net::ip::tcp;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
using WebSocket = websocket::stream<FrameLimitedSocket>;

constexpr std::size_t kMessageLimit = 64 * 1024 * 1024;
// Every connection holds a descriptor: one that has not asked for the upgrade by then is closed.
constexpr auto kUpgradeDeadline = std::chrono::seconds(10);
constexpr auto kClosingDeadline = std::chrono::seconds(5);
// A buffer that once held a large message is given back, so idle sessions stay small.
constexpr std::size_t kKeptBufferCapacity = 16 * 1024;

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
net::awaitable<Result<std::unique_ptr<WebSocket>>> accept_websocket(tcp::socket socket,
                                                                    const SessionShared& shared) {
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
  if (!check_origin(headers, *shared.allowlist, shared.allow_all_origins)) {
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

net::awaitable<Result<void>> send_text(WebSocket& ws, const std::string& text) {
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(net::buffer(text), nothrow); ec) {
    co_return fail(ec.message());
  }
  co_return Result<void>{};
}

/// Calls `release_all` once when the greeted session ends, however it ends.
class ReleaseGuard {
 public:
  ReleaseGuard(std::shared_ptr<Injector> injector, std::shared_ptr<BlockingPools> pools)
      : injector_(std::move(injector)), pools_(std::move(pools)) {}
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  // Only reached when the runtime drops the session without resuming it.
  ~ReleaseGuard() {
    if (injector_) report(injector_->release_all());
  }

  net::awaitable<void> dispose() {
    auto injector = std::move(injector_);
    if (!injector) co_return;
    auto release = [injector] { return injector->release_all(); };
    const auto released = co_await run_blocking(pools_->input, std::move(release));
    report(released);
  }

 private:
  static void report(const Result<void>& released) {
    if (!released) {
      logging::emit(Level::Warn, targets::stub, "release_all on drop failed",
                    {{"error", logging::Display{released.error().message}}});
    }
  }
  std::shared_ptr<Injector> injector_;
  std::shared_ptr<BlockingPools> pools_;
};

// The injector call of a pointer or key message.
Result<Injected> call_input(Injector& injector, const Inbound& message, Waiting waiting) {
  if (const auto* m = std::get_if<MouseMove>(&message)) {
    return injector.mouse_move(m->x, m->y, waiting);
  }
  if (const auto* b = std::get_if<MouseButton>(&message)) {
    return injector.mouse_button(b->button, b->down, b->x, b->y, waiting);
  }
  if (const auto* w = std::get_if<MouseWheel>(&message)) {
    return injector.mouse_wheel(w->dx, w->dy, w->x, w->y, waiting);
  }
  const auto& k = std::get<Key>(message);
  return injector.key(k.usage, k.down, k.mods, waiting);
}

bool is_input(const Inbound& message) {
  return std::holds_alternative<MouseMove>(message) ||
         std::holds_alternative<MouseButton>(message) ||
         std::holds_alternative<MouseWheel>(message) || std::holds_alternative<Key>(message);
}

// Runs `call` on `pool`, or right here for an injector whose calls never block (dry run): the
// hand-over to a pool thread and back costs two thread wake-ups, several times such a call.
template <class F>
net::awaitable<std::invoke_result_t<F&>> run_call(const SessionShared& shared,
                                                  net::thread_pool& pool, F call) {
  if (!shared.injector_blocks) co_return call_caught(call);
  co_return co_await run_blocking(pool, std::move(call));
}

// A pointer or key message is made on this thread when the injector can make it without waiting
// (the input layer free, a key's delay over, nothing slow about the desktop): the usual case,
// and the hand-over to a pool thread and back would cost more than the call. Otherwise it is
// made again on the input pool, where it may wait. Either way the session goes on only once the
// key delay the call started is over, waiting on a timer rather than a thread.
net::awaitable<Result<void>> inject(const SessionShared& shared, Inbound message,
                                    net::steady_timer& pace) {
  auto at_once = [&] { return call_input(*shared.injector, message, Waiting::No); };
  Result<Injected> injected = call_caught(at_once);
  if (injected && !injected->made) {
    auto call = [injector = shared.injector, message = std::move(message)] {
      return call_input(*injector, message, Waiting::Allowed);
    };
    injected = co_await run_blocking(shared.pools->input, std::move(call));
  }
  if (!injected) co_return fail(std::move(injected).error());
  if (injected->settled > std::chrono::steady_clock::now()) {
    pace.expires_at(injected->settled);
    auto [ec] = co_await pace.async_wait(nothrow);
    (void)ec;
  }
  co_return Result<void>{};
}

// The clipboard calls and release_all (every message but input, text and the permission
// request); a clipboard read yields the text to send back.
net::awaitable<Result<std::optional<std::string>>> call_other(const SessionShared& shared,
                                                              Inbound message) {
  using Reply = Result<std::optional<std::string>>;
  auto no_reply = [](Result<void> r) -> Reply {
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<std::string>{};
  };
  const std::shared_ptr<Injector>& injector = shared.injector;
  if (auto* set = std::get_if<ClipSet>(&message)) {
    auto call = [injector, text = std::move(set->data)] { return injector->clip_set_text(text); };
    co_return no_reply(co_await run_call(shared, shared.pools->clipboard, std::move(call)));
  }
  if (std::holds_alternative<ClipRequest>(message)) {
    auto call = [injector]() -> Reply {
      auto text = injector->clip_get_text();
      if (!text) return std::unexpected(std::move(text).error());
      return std::optional<std::string>{std::move(*text)};
    };
    co_return co_await run_call(shared, shared.pools->clipboard, std::move(call));
  }
  auto call = [injector] { return injector->release_all(); };
  co_return no_reply(co_await run_call(shared, shared.pools->input, std::move(call)));
}

net::awaitable<PermissionReport> fresh_report(BlockingPools& pools) {
  auto probe = [] { return probe_permissions(backend_rows()); };
  co_return co_await run_blocking(pools.probe, std::move(probe));
}

// A consent dialog waits for the user: asked and answered on the probe pool, never on a runtime
// thread.
net::awaitable<PermissionReport> prompted_report(BlockingPools& pools) {
  auto probe = [] {
    request_permission_prompts(backend_rows(), kPageConsentWait);
    return probe_permissions(backend_rows());
  };
  co_return co_await run_blocking(pools.probe, std::move(probe));
}

// Reads the session's messages. While a long call runs (typing a text) the next message is read
// ahead: the session learns at once that the page went away or asked for a release, and the
// message itself is still handled after the call, in order.
class MessageReader {
 public:
  explicit MessageReader(WebSocket& ws) : ws_(ws) {}
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;

  [[nodiscard]] const beast::flat_buffer& buffer() const { return buffer_; }

  /// The next message, into buffer(): the one read ahead, else a fresh read.
  net::awaitable<beast::error_code> next() {
    if (ahead_) {
      const auto ahead = std::move(ahead_);
      if (!ahead->done) co_await wait(*ahead);
      co_return ahead->ec;
    }
    clear_buffer();
    auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
    co_return ec;
  }

  /// Starts reading the next message. `arrived` runs on the session's thread as soon as it is in
  /// or the read failed.
  void read_ahead(std::function<void(const beast::error_code&)> arrived) {
    if (ahead_) return;
    clear_buffer();
    ahead_ = std::make_shared<Ahead>(ws_.get_executor(), std::move(arrived));
    net::co_spawn(
        ws_.get_executor(),
        [this, ahead = ahead_]() -> net::awaitable<void> {
          auto [ec, n] = co_await ws_.async_read(buffer_, nothrow);
          ahead->ec = ec;
          ahead->done = true;
          if (ahead->arrived) ahead->arrived(ec);
          ahead->wake.cancel();
        },
        net::detached);
  }

  /// Ends a read ahead that nobody will take, before the stream goes away: the socket is closed
  /// under it and the read awaited.
  net::awaitable<void> abandon() {
    if (!ahead_) co_return;
    const auto ahead = std::move(ahead_);
    if (ahead->done) co_return;
    beast::error_code ignored;
    ws_.next_layer().next_layer().close(ignored);
    co_await wait(*ahead);
  }

 private:
  struct Ahead {
    Ahead(WebSocket::executor_type executor, std::function<void(const beast::error_code&)> then)
        : wake(std::move(executor)), arrived(std::move(then)) {}
    net::steady_timer wake;
    std::function<void(const beast::error_code&)> arrived;
    bool done = false;
    beast::error_code ec;
  };

  // The read and this wait share the session's thread: `done` unset here means the read's cancel
  // is still to come, and it ends this wait.
  static net::awaitable<void> wait(Ahead& ahead) {
    ahead.wake.expires_at(net::steady_timer::time_point::max());
    auto [ec] = co_await ahead.wake.async_wait(nothrow);
    (void)ec;
  }

  void clear_buffer() {
    buffer_.clear();
    if (buffer_.capacity() > kKeptBufferCapacity) buffer_.shrink_to_fit();
  }

  WebSocket& ws_;
  beast::flat_buffer buffer_;
  std::shared_ptr<Ahead> ahead_;
};

bool is_release_all(const beast::flat_buffer& buffer) {
  const auto data = buffer.cdata();
  auto message =
      parse_inbound(std::string_view(static_cast<const char*>(data.data()), data.size()));
  return message && std::holds_alternative<ReleaseAll>(*message);
}

// Types a text on the text pool. Meanwhile the next message is read: the page going away or
// asking for a release stops the typing before its next character.
net::awaitable<Result<std::optional<std::string>>> type_text(MessageReader& reader,
                                                             TypeText message,
                                                             const SessionShared& shared) {
  using Reply = Result<std::optional<std::string>>;
  auto characters = characters_to_type(message.text);
  if (!characters) co_return Reply(std::unexpected(std::move(characters).error()));
  if (!shared.injector_blocks) {
    auto call = [&] { return shared.injector->type_text(*characters, std::stop_token{}); };
    auto typed = call_caught(call);
    if (!typed) co_return Reply(std::unexpected(std::move(typed).error()));
    co_return Reply(std::optional<std::string>{});
  }
  auto stop = std::make_shared<std::stop_source>();
  reader.read_ahead([stop, &reader](const beast::error_code& ec) {
    if (ec || is_release_all(reader.buffer())) stop->request_stop();
  });
  auto call = [injector = shared.injector, characters = std::move(*characters),
               token = stop->get_token()]() -> Reply {
    auto typed = injector->type_text(characters, token);
    if (!typed) return std::unexpected(std::move(typed).error());
    return std::optional<std::string>{};
  };
  co_return co_await run_blocking(shared.pools->text, std::move(call));
}

// Handles one decoded message and sends its reply, if any. Only a failed send is an error.
net::awaitable<Result<void>> handle_message(WebSocket& ws, MessageReader& reader, Inbound message,
                                            const SessionShared& shared, net::steady_timer& pace) {
  if (std::holds_alternative<RequestPermissions>(message)) {
    logging::emit(Level::Info, targets::stub, "host requested OS permission prompts");
    auto report = co_await prompted_report(*shared.pools);
    const std::string reply = encode_outbound(outbound::Permissions{std::move(report)});
    co_return co_await send_text(ws, reply);
  }
  Result<std::optional<std::string>> result;
  if (is_input(message)) {
    if (auto injected = co_await inject(shared, std::move(message), pace); !injected) {
      result = std::unexpected(std::move(injected).error());
    }
  } else if (auto* typed = std::get_if<TypeText>(&message)) {
    result = co_await type_text(reader, std::move(*typed), shared);
  } else {
    result = co_await call_other(shared, std::move(message));
  }
  // g++ 12 mishandles temporaries inside co_await expressions: every reply is a named local.
  std::string reply;
  if (!result) {
    const std::string& text = result.error().message;
    logging::emit(Level::Warn, targets::stub, "injector error",
                  {{"error", logging::Display{text}}});
    reply = encode_outbound(outbound::Error{"inject_failed", text});
  } else if (*result) {
    reply = encode_outbound(outbound::ClipValue{std::move(**result)});
  } else {
    co_return Result<void>{};
  }
  co_return co_await send_text(ws, reply);
}

}  // namespace

net::awaitable<Result<void>> run_session(tcp::socket socket, SessionShared shared) {
  auto accepted = co_await accept_websocket(std::move(socket), shared);
  if (!accepted) co_return std::unexpected(std::move(accepted).error());
  WebSocket& ws = **accepted;

  auto report = co_await fresh_report(*shared.pools);
  const std::string greeting = encode_outbound(outbound::Hello{std::move(report)});
  if (auto sent = co_await send_text(ws, greeting); !sent) co_return sent;
  const ConnectedPage connected(shared.status);

  ReleaseGuard guard(shared.injector, shared.pools);
  MessageReader reader(ws);
  net::steady_timer pace(ws.get_executor());
  for (;;) {
    const auto ec = co_await reader.next();
    if (ec == websocket::error::closed) {
      logging::emit(Level::Info, targets::stub, "peer sent close");
      break;
    }
    if (ec) {
      co_await guard.dispose();
      co_return std::unexpected(Error{ec.message()}.context("WebSocket read failed"));
    }
    if (!ws.got_text()) {
      logging::emit(Level::Debug, targets::stub, "unexpected binary frame; ignored");
      continue;
    }
    const auto data = reader.buffer().cdata();
    auto message =
        parse_inbound(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (!message) {
      logging::emit(Level::Warn, targets::stub, "malformed message; dropping",
                    {{"error", logging::Display{message.error().message}}});
      continue;
    }
    if (auto handled = co_await handle_message(ws, reader, std::move(*message), shared, pace);
        !handled) {
      co_await reader.abandon();
      co_await guard.dispose();
      co_return handled;
    }
  }
  co_await guard.dispose();
  logging::emit(Level::Info, targets::stub, "connection closed cleanly");
  co_return Result<void>{};
}
