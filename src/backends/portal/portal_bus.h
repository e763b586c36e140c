#pragma once
// One connection to the session bus with a thread of its own that runs it: sd-bus handles are not
// thread-safe, so the bus is used under one lock, by tasks run on that thread in the order posted
// (signal handlers and asynchronous replies run there too) or by a caller that borrows it for one
// call. Mirrors the Wayland connection's event thread.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "backends/portal/sd_bus_handles.h"
#include "support/error.h"

class PortalBus {
 public:
  using Task = std::function<void(sd_bus*)>;

  /// Connects to the session bus (DBUS_SESSION_BUS_ADDRESS) and starts the bus thread.
  static Result<std::shared_ptr<PortalBus>> open();
  /// Stops the thread (tasks not yet run are dropped) and closes the bus.
  ~PortalBus();
  PortalBus(const PortalBus&) = delete;
  PortalBus& operator=(const PortalBus&) = delete;

  /// Our unique name on the bus (":1.42").
  [[nodiscard]] const std::string& unique_name() const noexcept { return unique_name_; }
  /// True once the bus connection broke.
  [[nodiscard]] bool lost() const noexcept { return lost_.load(std::memory_order_acquire); }
  /// Called on the bus thread once, when the connection breaks. Set before anything can break it.
  void on_lost(std::function<void()> lost) { on_lost_ = std::move(lost); }

  using Clock = std::chrono::steady_clock;

  /// Runs `task` on the bus thread later. False when the thread has stopped.
  bool post(Task task);
  /// Runs `task` on the bus thread once `delay` has passed (with the bus: from a task, a handler
  /// or a borrower's call, like every timer of a request).
  void post_after(std::chrono::milliseconds delay, Task task);
  /// A task's result, to be waited for later (see start()). Empty when default-made.
  template <class T>
  class Answer {
   public:
    Answer() = default;
    /// Whether wait() has a result to give.
    [[nodiscard]] bool pending() const noexcept { return future_.valid() || unposted_; }
    /// Waits for the result, at most until the task's deadline. Once: afterwards not pending.
    Result<T> wait() {
      if (std::exchange(unposted_, false)) return fail("the session bus connection is closed");
      if (!future_.valid()) return fail("no call is awaited");
      auto future = std::move(future_);
      if (future.wait_until(deadline_) != std::future_status::ready) {
        return fail(
            fmt::format("the desktop portal did not answer within {} ms", timeout_.count()));
      }
      try {
        return future.get();
      } catch (const std::future_error&) {
        return fail("the session bus connection is closed");
      }
    }

   private:
    friend class PortalBus;
    std::future<Result<T>> future_;
    bool unposted_ = false;  // the bus thread had stopped
    Clock::time_point deadline_{};
    std::chrono::milliseconds timeout_{0};
  };

  /// Runs `task` on the bus thread; the answer waits for its result, at most until `timeout`
  /// from now. A task still queued at its deadline is dropped unrun: its caller was told it
  /// failed, and input given up on must not go out later. `task` owns what it uses (it may
  /// outlive the caller's wait) and bounds its own calls by the deadline it is given. Never from
  /// the bus thread.
  template <class T>
  Answer<T> start(std::function<Result<T>(sd_bus*, Clock::time_point deadline)> task,
                  std::chrono::milliseconds timeout) {
    Answer<T> answer;
    answer.deadline_ = Clock::now() + timeout;
    answer.timeout_ = timeout;
    auto promise = std::make_shared<std::promise<Result<T>>>();
    answer.future_ = promise->get_future();
    const bool posted =
        post([promise, deadline = answer.deadline_, task = std::move(task)](sd_bus* bus) {
          if (Clock::now() >= deadline) {
            promise->set_value(fail("given up on before it reached the session bus"));
            return;
          }
          promise->set_value(task(bus, deadline));
        });
    if (!posted) {
      answer.future_ = {};
      answer.unposted_ = true;
    }
    return answer;
  }
  /// An answer `future` gives, waited for at most `timeout` from now.
  template <class T>
  static Answer<T> awaiting(std::future<Result<T>> future, std::chrono::milliseconds timeout) {
    Answer<T> answer;
    answer.future_ = std::move(future);
    answer.deadline_ = Clock::now() + timeout;
    answer.timeout_ = timeout;
    return answer;
  }

  /// Makes `call` with the bus on the calling thread, as the bus thread's next task would, but
  /// without the two hand-overs: waits for a task the bus thread is running, at most `timeout`.
  /// While a call that `waits` for its answer runs, the bus thread does not watch the socket, so
  /// that the answer wakes only the caller. What the call reads past its answer is dispatched on
  /// the bus thread, as are the replies of calls it sends without waiting. Never from the bus
  /// thread.
  Result<void> borrow(const std::function<Result<void>(sd_bus*)>& call,
                      std::chrono::milliseconds timeout, bool waits);

  /// start(), then waits for the answer.
  template <class T>
  Result<T> run(std::function<Result<T>(sd_bus*, Clock::time_point deadline)> task,
                std::chrono::milliseconds timeout) {
    return start<T>(std::move(task), timeout).wait();
  }
  [[nodiscard]] bool on_bus_thread() const noexcept {
    return std::this_thread::get_id() == thread_.get_id();
  }

 private:
  PortalBus() = default;
  void loop();

  SdBus bus_;
  std::string unique_name_;
  std::atomic<bool> lost_{false};
  std::function<void()> on_lost_;
  /// A lock that can be waited for with a deadline. std::timed_mutex's timed lock is one that
  /// ThreadSanitizer does not see, and it would report every unlock after one.
  class TimedLock {
   public:
    void lock() {
      std::unique_lock guard(mutex_);
      free_.wait(guard, [&] { return !held_; });
      held_ = true;
    }
    bool try_lock_for(std::chrono::milliseconds timeout) {
      std::unique_lock guard(mutex_);
      if (!free_.wait_for(guard, timeout, [&] { return !held_; })) return false;
      held_ = true;
      return true;
    }
    void unlock() {
      {
        std::lock_guard guard(mutex_);
        held_ = false;
      }
      free_.notify_one();
    }

   private:
    std::mutex mutex_;
    std::condition_variable free_;
    bool held_ = false;
  };
  // Held while the bus is used: by the bus thread but for its wait, and by a borrower.
  TimedLock bus_mutex_;
  int epoll_fd_ = -1;          // the wake-up and the bus socket, which the bus thread waits on
  std::uint32_t watched_ = 0;  // the socket's events in epoll_fd_ (under bus_mutex_)
  /// Watches the socket for `events` (epoll's bits); under bus_mutex_.
  void watch_bus(std::uint32_t events);
  /// The socket events sd-bus waits for now, as epoll's bits; under bus_mutex_.
  std::uint32_t wanted_events();
  std::mutex tasks_mutex_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::pair<Clock::time_point, Task>> timers_;  // under bus_mutex_
  int wake_fd_ = -1;  // an eventfd that ends the thread's poll
  std::thread thread_;
};
