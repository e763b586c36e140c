#include "main/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ostream.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "main/quiet_peer_notice.h"
#include "support/logging.h"

namespace net = boost::asio;
using logging::Level;
using net::ip::tcp;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);
constexpr int kBacklog = 128;
// A display that does not answer must not keep the process from ending.
constexpr auto kStopDeadline = std::chrono::seconds(2);
constexpr auto kShortageBackoff = std::chrono::milliseconds(100);
// Every connection holds a descriptor until its handshake deadline, so the usual soft limit of
// 1,024 would let a thousand idle local sockets make accept fail, which ends the process.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  logging::emit(Level::Debug, targets::stub, "raised the open file limit",
                {{"from", std::uint64_t{before}}, {"to", std::uint64_t{limit.rlim_max}}});
}

Error os_error(int err) { return Error{fmt::format("{} (os error {})", std::strerror(err), err)}; }

void log_session_end(std::exception_ptr crashed, const Result<void>& ended) {
  if (crashed) {
    std::string what = "session aborted";
    try {
      std::rethrow_exception(crashed);
    } catch (const std::exception& e) {
      what = fmt::format("session aborted: {}", e.what());
    } catch (...) {
    }
    logging::emit(Level::Warn, targets::stub, "connection ended with error",
                  {{"error", logging::Display{what}}});
  } else if (!ended) {
    logging::emit(Level::Warn, targets::stub, "connection ended with error",
                  {{"error", logging::Display{ended.error().message}}});
  }
}

const StopSignal* stop_signal_named(int number) {
  for (const StopSignal& stop : kStopSignals) {
    if (stop.number == number) return &stop;
  }
  return nullptr;
}

net::awaitable<void> watch_stop_signals(std::shared_ptr<net::signal_set> signals,
                                        std::shared_ptr<DesktopLoop> desktop) {
  auto [waited, number] = co_await signals->async_wait(nothrow);
  if (waited) co_return;
  const StopSignal* stop = stop_signal_named(number);
  if (stop == nullptr) co_return;  // only the signals of kStopSignals are in the set
  logging::emit(Level::Info, targets::stub, stop->log_line);
  // Input stops first, so that no press queued behind the release lands after it. The desktop
  // loop does both; a hung X server holds it, never the exit.
  if (!desktop->stop_input(kStopDeadline)) {
    logging::emit(Level::Warn, targets::stub,
                  "input could not be stopped and released in time (is the display hung?); "
                  "exiting anyway");
  }
  // _Exit skips the exit handlers, and with them the log's wait for its queued lines.
  (void)logging::flush_logs(std::chrono::steady_clock::now() + logging::kExitFlushWait);
  std::_Exit(stop->exit_status);
}

// Out of descriptors or memory: connections that end give them back, so waiting is the cure.
bool is_resource_shortage(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  const int err = ec.value();
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// accept(2): Linux reports errors that are already pending on the new connection from accept
// itself; they concern that connection only, and the next accept may succeed.
bool is_error_of_one_connection(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case EPERM:
      return true;
    default:
      return false;
  }
}

// Every shortage is counted; the first is logged at once, later ones once a minute with their
// number, so a flood of idle connections cannot flood the journal too.
class ShortageReport {
 public:
  void failed(const boost::system::error_code& ec) {
    ++unreported_;
    if (!limiter_.due(std::chrono::steady_clock::now())) return;
    logging::emit(Level::Warn, targets::stub,
                  "cannot accept connections for lack of resources; still serving, retrying "
                  "shortly",
                  {{"error", logging::Display{ec.message()}}, {"failures", unreported_}});
    unreported_ = 0;
  }

 private:
  NoticeLimiter limiter_{std::chrono::minutes(1)};
  std::uint64_t unreported_ = 0;
};

net::awaitable<Error> accept_loop(tcp::acceptor acceptor, net::io_context& runtime,
                                  SessionShared shared) {
  ShortageReport shortages;
  net::steady_timer backoff(acceptor.get_executor());
  for (;;) {
    // The runtime's one thread runs every session: a connection's deadlines and its reads never
    // run at once without a strand's cost per handler. (Named: g++ 12 may destroy a temporary of
    // a co_await expression twice.)
    auto executor = runtime.get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(executor, nothrow);
    if (ec && is_resource_shortage(ec)) {
      // The connection stays in the backlog; an accept at once would only fail again.
      shortages.failed(ec);
      backoff.expires_after(kShortageBackoff);
      co_await backoff.async_wait(nothrow);
      continue;
    }
    if (ec && is_error_of_one_connection(ec)) continue;
    if (ec) co_return Error{ec.message()};
    // Replies are small and a page waits for them: do not hold them back for an ACK.
    boost::system::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    const std::string peer_text =
        peer_ec ? std::string("unknown") : fmt::format("{}", fmt::streamed(peer));
    logging::emit(Level::Info, targets::stub, "incoming connection",
                  {{"peer", logging::Display{peer_text}}});
    net::co_spawn(executor, run_session(std::move(socket), shared), log_session_end);
  }
}

}  // namespace

Result<Listener> Listener::bind_loopback(std::uint16_t port) {
  const auto failed = [port](int err) {
    return std::unexpected(os_error(err).context(fmt::format("failed to bind 127.0.0.1:{}", port)));
  };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  Listener listener(fd, port);
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return failed(errno);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return failed(errno);
  if (::listen(fd, kBacklog) != 0) return failed(errno);
  return listener;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint16_t Listener::actual_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

Error serve(Listener listener, SessionShared shared) {
  raise_open_file_limit();
  // Asio reports a runtime it cannot build by throwing: no descriptor for the reactor the first
  // socket object needs. (The runtime's thread starts below, once nothing can return early.)
  std::optional<net::io_context> main_context;
  std::optional<net::io_context> runtime;
  std::optional<tcp::acceptor> acceptor;
  try {
    main_context.emplace(1);
    runtime.emplace(1);
    acceptor.emplace(*main_context);
  } catch (const std::exception& e) {
    return Error{e.what()}.context("Failed building the Runtime");
  }
  boost::system::error_code ec;
  acceptor->assign(tcp::v4(), listener.release(), ec);
  if (ec) return Error{ec.message()};

  // Registered here, before the first connection is accepted, so that a page served is a page
  // whose held input a stop signal releases. A signal that cannot be watched keeps its default
  // action. Watched beside the accept loop rather than among the sessions: a session waiting on
  // a display that stopped answering holds the runtime's thread, never the exit.
  std::shared_ptr<net::signal_set> signals;
  try {
    signals = std::make_shared<net::signal_set>(*main_context);
    bool watched = false;
    for (const StopSignal& stop : kStopSignals) {
      boost::system::error_code signal_ec;
      signals->add(stop.number, signal_ec);
      watched = watched || !signal_ec;
    }
    if (watched) {
      net::co_spawn(*main_context, watch_stop_signals(signals, shared.desktop), net::detached);
    }
  } catch (const std::exception&) {
  }
  std::optional<Error> fatal;
  net::co_spawn(*main_context, accept_loop(std::move(*acceptor), *runtime, shared),
                [&fatal, signals](std::exception_ptr crashed, Error error) {
                  fatal = crashed ? Error{"accept loop aborted"} : std::move(error);
                  // The watch would keep the loop below running.
                  if (signals) {
                    boost::system::error_code ignored;
                    signals->cancel(ignored);
                  }
                });
  // Sessions hand every call to the desktop loop or a worker, so one thread serves them all:
  // measured against one per processor, it spends less CPU per move and takes more moves per
  // second, since no idle second thread is woken for each message.
  std::thread runtime_thread;
  try {
    runtime_thread = std::thread([&runtime] {
      auto work = net::make_work_guard(*runtime);
      runtime->run();
    });
  } catch (const std::system_error& e) {
    return Error{e.what()}.context("Failed building the Runtime");
  }
  main_context->run();
  // Sessions still running are dropped with the runtime, and with them the last references.
  runtime->stop();
  runtime_thread.join();
  shared.desktop->stop();
  return fatal.value_or(Error{"accept loop ended"});
}
