#pragma once
// Handing a call to another thread's executor and resuming the caller on its own with the result:
// how a session reaches the desktop loop and the workers without waiting in place.

#include <fmt/format.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/error.h"

namespace hand_over_detail {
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
}  // namespace hand_over_detail

/// Runs `work` here, with an exception it throws turned into an error value that names what(),
/// as run_on does for a Result.
template <class F>
std::invoke_result_t<F&> call_caught(F& work) {
  using R = std::invoke_result_t<F&>;
  static_assert(hand_over_detail::IsResult<R>::value);
  try {
    return work();
  } catch (...) {
    return R(std::unexpected(Error{hand_over_detail::describe(std::current_exception())}));
  }
}

/// Runs `work` on `executor` and resumes the awaiting coroutine on its own executor with the
/// result. An exception `work` throws never reaches the other thread's loop (which would end the
/// process): for a `Result` it comes back as an error value that names what(); otherwise it is
/// rethrown in the awaiting coroutine.
template <class Executor, class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_on(Executor executor, F work) {
  namespace net = boost::asio;
  using R = std::invoke_result_t<F&>;
  using Outcome = std::variant<R, std::exception_ptr>;
  auto home = co_await net::this_coro::executor;
  // Named, not a temporary of the co_await expression: g++ 12 may destroy those twice.
  auto start = [executor, home](auto handler, F w) {
    net::post(executor, [handler = std::move(handler), w = std::move(w), home]() mutable {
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
  if constexpr (hand_over_detail::IsResult<R>::value) {
    co_return R(std::unexpected(Error{hand_over_detail::describe(thrown)}));
  } else {
    std::rethrow_exception(thrown);
  }
}
