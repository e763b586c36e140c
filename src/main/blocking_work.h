#pragma once
// Injector calls, probes and clipboard calls block (a key sleeps for its delay, a clipboard read
// from a silent owner takes seconds). They run on threads of their own so that the runtime's
// workers, and with them other pages, handshakes and the Ctrl-C watcher, never wait for them.
// The session still awaits its own call before it reads its next message.

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

/// Pools sized to the injector's own locking: input calls serialise on the input layer, clipboard
/// calls on the clipboard lock, and the probe bounds its own concurrency.
struct BlockingPools {
  boost::asio::thread_pool input{4};
  boost::asio::thread_pool clipboard{1};
  boost::asio::thread_pool probe{16};

  /// Lets calls in progress finish and drops queued ones. Call after the runtime's own threads
  /// have stopped and before it is destroyed: a finished call posts its result to the runtime.
  void stop_and_join() {
    for (auto* pool : {&input, &clipboard, &probe}) {
      pool->stop();
      pool->join();
    }
  }
};

/// Runs `work` on `pool` and resumes the awaiting coroutine on its own executor with the result.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F work) {
  namespace net = boost::asio;
  using R = std::invoke_result_t<F&>;
  auto home = co_await net::this_coro::executor;
  co_return co_await net::async_initiate<decltype(net::use_awaitable), void(R)>(
      [&pool, home](auto handler, F w) {
        net::post(pool, [handler = std::move(handler), w = std::move(w), home]() mutable {
          R result = w();
          net::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      net::use_awaitable, std::move(work));
}
