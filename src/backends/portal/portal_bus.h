#pragma once
// One connection to the session bus with a thread of its own that owns it: sd-bus handles are not
// thread-safe, so every use of the bus is a task run on that thread, in the order posted. Signal
// handlers and replies run there too. Mirrors the Wayland connection's event thread.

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
  /// Runs `task` on the bus thread once `delay` has passed (bus thread only, like every timer of
  /// a request).
  void post_after(std::chrono::milliseconds delay, Task task);
  /// Runs `task` on the bus thread and waits for its result, at most until `deadline`. A task
  /// still queued at its deadline is dropped unrun: its caller was told it failed, and input
  /// given up on must not go out later. `task` owns what it uses (it may outlive the caller's
  /// wait) and bounds its own calls by the deadline it is given. Never from the bus thread.
  template <class T>
  Result<T> run(std::function<Result<T>(sd_bus*, Clock::time_point deadline)> task,
                std::chrono::milliseconds timeout) {
    const Clock::time_point deadline = Clock::now() + timeout;
    auto promise = std::make_shared<std::promise<Result<T>>>();
    auto future = promise->get_future();
    const bool posted = post([promise, deadline, task = std::move(task)](sd_bus* bus) {
      if (Clock::now() >= deadline) {
        promise->set_value(fail("given up on before it reached the session bus"));
        return;
      }
      promise->set_value(task(bus, deadline));
    });
    if (!posted) return fail("the session bus connection is closed");
    if (future.wait_until(deadline) != std::future_status::ready) {
      return fail(fmt::format("the desktop portal did not answer within {} ms", timeout.count()));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail("the session bus connection is closed");
    }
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
  std::mutex tasks_mutex_;
  std::deque<Task> tasks_;
  bool stopping_ = false;
  std::vector<std::pair<Clock::time_point, Task>> timers_;  // bus thread only
  int wake_fd_ = -1;  // an eventfd that ends the thread's poll
  std::thread thread_;
};
