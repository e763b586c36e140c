#pragma once
// One piece of mutable injector state behind its own lock.

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "support/error.h"

namespace guarded_detail {
template <class R>
struct AsResult {
  using type = Result<R>;
};
template <class U>
struct AsResult<Result<U>> {
  using type = Result<U>;
};
}  // namespace guarded_detail

/// A value, the mutex that guards it and a poison mark. A holder that leaves by an exception
/// marks the lock for good: every later `with` fails with "<name> mutex poisoned" and runs
/// nothing, because the value may be half-updated.
template <class T>
class Guarded {
 public:
  explicit Guarded(const char* name, T value = T{}) : name_(name), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  /// Runs f(value) with the lock held and returns what f returns as a Result (a Result from f
  /// is passed through, not nested). Exceptions from f mark the lock and propagate.
  template <class F>
  auto with(F&& f) -> typename guarded_detail::AsResult<std::invoke_result_t<F&, T&>>::type {
    using R = std::invoke_result_t<F&, T&>;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      waiting_.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
      waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (poisoned_) return fail(fmt::format("{} mutex poisoned", name_));
    try {
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  /// As `with`, but only if the lock can be had at once and is not marked: otherwise nullopt,
  /// and f is not run.
  template <class F>
  auto try_with(F&& f)
      -> std::optional<typename guarded_detail::AsResult<std::invoke_result_t<F&, T&>>::type> {
    using R = std::invoke_result_t<F&, T&>;
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || poisoned_) return std::nullopt;
    try {
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return Result<void>{};
      } else {
        return f(value_);
      }
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  [[nodiscard]] const char* name() const noexcept { return name_; }
  /// How many `with` callers are blocked on the lock right now (or about to block). Lets a test
  /// know that a caller is queued behind a holder without guessing with a sleep.
  [[nodiscard]] int waiting() const noexcept { return waiting_.load(std::memory_order_relaxed); }

 private:
  const char* name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  std::atomic<int> waiting_{0};
  T value_;
};
