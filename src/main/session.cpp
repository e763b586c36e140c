#include "main/session.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "backends/backend_registry.h"
#include "keys/typed_text.h"
#include "main/handshake.h"
#include "permissions/permission_step.h"
#include "permissions/probe.h"
#include "support/logging.h"
#include "support/overloaded.h"
#include "wire/wire_protocol.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using logging::Level;
using net::ip::tcp;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// A buffer that once held a large message is given back, so idle sessions stay small.
constexpr std::size_t kKeptBufferCapacity = 16 * 1024;

// A handled message: its reply, encoded, or none; an error becomes the page's rc-error.
using Reply = Result<std::optional<std::string>>;

net::awaitable<Result<void>> send_text(WebSocket& ws, const std::string& text) {
  ws.text(true);
  if (auto [ec, n] = co_await ws.async_write(net::buffer(text), nothrow); ec) {
    co_return fail(ec.message());
  }
  co_return Result<void>{};
}

class MessageReader;

// A page may have this many pointer calls handed to the desktop loop and not yet made; the next
// one waits until they are. Bounds what a page sending faster than the desktop takes can queue.
constexpr int kMaxCallsInFlight = 256;
// A page that does not read its replies gets this many queued at most: its next pointer call
// waits until they are written, so what it does not read costs it its own messages, not memory.
constexpr std::size_t kMaxQueuedReplies = 64;

// The rc-error of a failed call, logged as every injector failure is.
std::string error_reply(const Error& error) {
  logging::emit(Level::Warn, targets::stub, "injector error",
                {{"error", logging::Display{error.message}}});
  return encode_outbound(outbound::Error{"inject_failed", error.message});
}

/// The session's replies, written one at a time in the order they were queued, whether they
/// answer the message in hand or a pointer call that failed on the desktop loop meanwhile.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(WebSocket& ws) : ws_(ws), idle_(ws.get_executor()) {}

  void post(std::string text) {
    if (failure_) return;
    queue_.push_back(std::move(text));
    if (!writing_) start();
  }
  /// Waits until everything queued is written; the error of the first write that failed.
  net::awaitable<Result<void>> drained() {
    while (writing_) {
      idle_.expires_at(net::steady_timer::time_point::max());
      auto [ec] = co_await idle_.async_wait(nothrow);
      (void)ec;
    }
    if (failure_) co_return fail(*failure_);
    co_return Result<void>{};
  }
  [[nodiscard]] bool failed() const { return failure_.has_value(); }
  /// Replies queued or being written.
  [[nodiscard]] std::size_t backlog() const { return queue_.size() + (writing_ ? 1 : 0); }

 private:
  void start() {
    writing_ = true;
    auto write_all = [self = shared_from_this()]() -> net::awaitable<void> {
      while (!self->queue_.empty()) {
        const std::string text = std::move(self->queue_.front());
        self->queue_.pop_front();
        self->ws_.text(true);
        if (auto [ec, n] = co_await self->ws_.async_write(net::buffer(text), nothrow); ec) {
          self->failure_ = ec.message();
          self->queue_.clear();
        }
      }
      self->writing_ = false;
      self->idle_.cancel();
    };
    net::co_spawn(ws_.get_executor(), std::move(write_all), net::detached);
  }

  WebSocket& ws_;
  net::steady_timer idle_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  std::optional<std::string> failure_;
};

/// What handling one page's messages takes.
struct Page {
  const SessionShared& shared;
  MessageReader& reader;
  std::shared_ptr<Outbox> outbox;
  // Pointer calls handed over since the desktop loop last answered this page.
  int in_flight = 0;
};

void report_release(const Result<void>& released) {
  if (!released) {
    logging::emit(Level::Warn, targets::stub, "release_all on drop failed",
                  {{"error", logging::Display{released.error().message}}});
  }
}

/// Calls `release_all` once when the greeted session ends, however it ends.
class ReleaseGuard {
 public:
  explicit ReleaseGuard(std::shared_ptr<DesktopLoop> desktop) : desktop_(std::move(desktop)) {}
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
  // Only reached when the runtime drops the session without resuming it: the release is left
  // to the desktop loop, which owns what it releases.
  ~ReleaseGuard() {
    if (!desktop_) return;
    desktop_->post([](Injector& injector) { report_release(injector.release_all()); });
  }

  net::awaitable<void> dispose() {
    auto desktop = std::move(desktop_);
    if (!desktop) co_return;
    auto release = [](Injector& injector) { return injector.release_all(); };
    auto released = co_await desktop->call(std::move(release));
    report_release(released);
  }

 private:
  std::shared_ptr<DesktopLoop> desktop_;
};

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

// Waits until the desktop loop has made this page's pointer calls: an answer given elsewhere
// (the network loop, a worker) then comes after the errors of the calls before it.
net::awaitable<void> settle_in_flight(Page& page) {
  if (page.in_flight == 0) co_return;
  auto nothing = [](Injector&) { return Result<void>{}; };
  (void)co_await page.shared.desktop->call(std::move(nothing));
  page.in_flight = 0;
}

// A pointer call, handed to the desktop loop without waiting for it: the page hears of it only
// if it fails.
template <class F>
net::awaitable<Reply> pointer(Page& page, F call) {
  if (page.outbox->backlog() >= kMaxQueuedReplies) (void)co_await page.outbox->drained();
  if (page.in_flight >= kMaxCallsInFlight) co_await settle_in_flight(page);
  ++page.in_flight;
  auto home = co_await net::this_coro::executor;
  std::weak_ptr<Outbox> outbox = page.outbox;
  page.shared.desktop->send(home, std::move(call), [outbox](Error error) {
    if (auto alive = outbox.lock()) alive->post(error_reply(error));
  });
  co_return Reply(std::nullopt);
}

// A call on the desktop loop whose answer the page waits for.
template <class F>
net::awaitable<Reply> awaited(Page& page, F call) {
  auto done = co_await page.shared.desktop->call(std::move(call));
  page.in_flight = 0;  // made after every call handed over before it
  if (!done) co_return Reply(std::unexpected(std::move(done).error()));
  co_return Reply(std::nullopt);
}

net::awaitable<Reply> key(Page& page, Key key) {
  // Known without the desktop: a stalled desktop does not hold back this answer.
  if (!page.shared.desktop->has_key(key.usage)) {
    co_await settle_in_flight(page);
    co_return Reply(std::unexpected(no_key_error(key.usage)));
  }
  auto done = co_await page.shared.desktop->key(key.usage, key.down, key.mods);
  page.in_flight = 0;
  if (!done) co_return Reply(std::unexpected(std::move(done).error()));
  co_return Reply(std::nullopt);
}

// Types a text on the desktop loop. Meanwhile the next message is read: the page going away or
// asking for a release stops the typing before its next character.
net::awaitable<Reply> type_text(Page& page, TypeText message) {
  auto characters = characters_to_type(message.text);
  if (!characters) {
    co_await settle_in_flight(page);
    co_return Reply(std::unexpected(std::move(characters).error()));
  }
  std::stop_source stop;
  if (page.shared.desktop->reaches_desktop()) {
    MessageReader& reader = page.reader;
    reader.read_ahead([stop, &reader](const beast::error_code& ec) mutable {
      if (ec || is_release_all(reader.buffer())) stop.request_stop();
    });
  }
  auto typed = co_await page.shared.desktop->type_text(std::move(*characters), stop.get_token());
  page.in_flight = 0;
  if (!typed) co_return Reply(std::unexpected(std::move(typed).error()));
  co_return Reply(std::nullopt);
}

net::awaitable<Reply> clip_set(Page& page, std::string text) {
  co_await settle_in_flight(page);
  auto set = co_await page.shared.desktop->clip_set_text(std::move(text));
  if (!set) co_return Reply(std::unexpected(std::move(set).error()));
  co_return Reply(std::nullopt);
}

net::awaitable<Reply> clip_get(Page& page) {
  co_await settle_in_flight(page);
  auto text = co_await page.shared.desktop->clip_get_text();
  if (!text) co_return Reply(std::unexpected(std::move(text).error()));
  co_return Reply(encode_outbound(outbound::ClipValue{std::move(*text)}));
}

// A consent dialog waits for the user: asked and answered on the probe's pool.
net::awaitable<Reply> permissions(Page& page) {
  logging::emit(Level::Info, targets::stub, "host requested OS permission prompts");
  co_await settle_in_flight(page);
  auto probe = [] {
    request_permission_prompts(backend_rows(), kPageConsentWait);
    return probe_permissions(backend_rows());
  };
  auto report = co_await page.shared.desktop->probe(std::move(probe));
  co_return Reply(encode_outbound(outbound::Permissions{std::move(report)}));
}

// One handler per kind of message: a new kind does not compile until it has one.
net::awaitable<Reply> dispatch(Page& page, Inbound message) {
  auto handler = Overloaded{
      [&](MouseMove& m) {
        return pointer(page, [m](Injector& injector) { return injector.mouse_move(m.x, m.y); });
      },
      [&](MouseButton& b) {
        return pointer(page, [b](Injector& injector) {
          return injector.mouse_button(b.button, b.down, b.x, b.y);
        });
      },
      [&](MouseWheel& w) {
        return pointer(
            page, [w](Injector& injector) { return injector.mouse_wheel(w.dx, w.dy, w.x, w.y); });
      },
      [&](Key& k) { return key(page, k); },
      [&](TypeText& t) { return type_text(page, std::move(t)); },
      [&](ClipSet& c) { return clip_set(page, std::move(c.data)); },
      [&](ClipRequest&) { return clip_get(page); },
      [&](ReleaseAll&) {
        return awaited(page, [](Injector& injector) { return injector.release_all(); });
      },
      [&](RequestPermissions&) { return permissions(page); },
  };
  auto handling = std::visit(handler, message);
  co_return co_await std::move(handling);
}

// Handles one decoded message and sends its reply, if any, after the replies queued before it:
// the page's next message is read once it is written. Only a failed write is an error.
net::awaitable<Result<void>> handle_message(Page& page, Inbound message) {
  Reply result = co_await dispatch(page, std::move(message));
  if (!result) {
    page.outbox->post(error_reply(result.error()));
  } else if (*result) {
    page.outbox->post(std::move(**result));
  } else if (!page.outbox->failed()) {
    co_return Result<void>{};
  }
  co_return co_await page.outbox->drained();
}

}  // namespace

net::awaitable<Result<void>> run_session(tcp::socket socket, SessionShared shared) {
  const OriginGate gate{shared.allowlist, shared.allow_all_origins};
  auto accepted = co_await accept_websocket(std::move(socket), gate);
  if (!accepted) co_return std::unexpected(std::move(accepted).error());
  WebSocket& ws = **accepted;

  auto report = co_await shared.greetings->next(*shared.desktop);
  const std::string greeting = encode_outbound(outbound::Hello{std::move(report)});
  if (auto sent = co_await send_text(ws, greeting); !sent) co_return sent;
  const ConnectedPage connected(shared.status);

  ReleaseGuard guard(shared.desktop);
  MessageReader reader(ws);
  Page page{shared, reader, std::make_shared<Outbox>(ws)};
  // Every way out waits for the replies being written: the stream goes with this frame.
  auto leave = [&]() -> net::awaitable<void> {
    (void)co_await page.outbox->drained();
    co_await guard.dispose();
  };
  for (;;) {
    const auto ec = co_await reader.next();
    if (ec == websocket::error::closed) {
      logging::emit(Level::Info, targets::stub, "peer sent close");
      break;
    }
    if (ec) {
      co_await leave();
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
    if (auto handled = co_await handle_message(page, std::move(*message)); !handled) {
      co_await reader.abandon();
      co_await guard.dispose();
      co_return handled;
    }
  }
  co_await leave();
  logging::emit(Level::Info, targets::stub, "connection closed cleanly");
  co_return Result<void>{};
}
