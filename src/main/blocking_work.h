#pragma once
// Injector calls, probes and clipboard calls block (a key sleeps for its delay, a clipboard read
// from a silent owner takes seconds). They run on threads of their own so that the runtime's
// workers, and with them other pages, handshakes and the Ctrl-C watcher, never wait for them.
// The session still awaits its own call before it reads its next message.

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/error.h"

/// Pools sized to the injector's own locking: input calls serialise on the input layer, clipboard
/// calls on the clipboard lock, and the probe bounds its own concurrency.
struct BlockingPools {
  boost::asio::thread_pool input{4};
  boost::asio::thread_pool clipboard{1};
  boost::asio::thread_pool probe{16};
  /// Typing a text takes minutes at most, a key at a time: on threads of its own, it never keeps
  /// a page's keys and moves waiting for a pool thread.
  boost::asio::thread_pool text{2};

  /// Lets calls in progress finish and drops queued ones. Call after the runtime's own threads
  /// have stopped and before it is destroyed: a finished call posts its result to the runtime.
  void stop_and_join() {
    for (auto* pool : {&input, &clipboard, &probe, &text}) {
      pool->stop();
      pool->join();
    }
  }
};

namespace blocking_detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

/// The text a caught exception is reported with.
inline std::string describe(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return fmt::format("unexpected exception: {}", e.what());
  } catch (...) {
    return "unexpected exception of unknown type";
  }
}
}  // namespace blocking_detail

/// Runs `work` here, with an exception it throws turned into an error value that names what(),
/// as run_blocking does for a Result.
template <class F>
std::invoke_result_t<F&> call_caught(F& work) {
  using R = std::invoke_result_t<F&>;
  static_assert(blocking_detail::IsResult<R>::value);
  try {
    return work();
  } catch (...) {
    return R(std::unexpected(Error{blocking_detail::describe(std::current_exception())}));
  }
}

/// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with the result.
/// An exception `work` throws never reaches the pool (whose threads would end the process): for a
/// `Result` it comes back as an error value that names what(); otherwise it is rethrown in the
/// awaiting coroutine.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool,
                                                              F work) {
  namespace net = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Outcome = std::variant<R, std::exception_ptr>;
  auto home = co_await net::this_coro::executor;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice, and `home`
  // may own a strand.
  auto start = [&pool, home](auto handler, F w) {
    net::post(pool, [handler = std::move(handler), w = std::move(w), home]() mutable {
      std::optional<Outcome> result;
      try {
        result.emplace(std::in_place_index<0>, w());
      } catch (...) {
        result.emplace(std::in_place_index<1>, std::current_exception());
      }
      net::post(home, [handler = std::move(handler), result = std::move(*result)]() mutable {
        std::move(handler)(std::move(result));
      });
    });
  };
  Outcome outcome = co_await net::async_initiate<decltype(net::use_awaitable), void(Outcome)>(
      start, net::use_awaitable, std::move(work));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  auto thrown = std::get<1>(std::move(outcome));
  if constexpr (blocking_detail::IsResult<R>::value) {
    co_return R(std::unexpected(Error{blocking_detail::describe(thrown)}));
  } else {
    std::rethrow_exception(thrown);
  }
}
