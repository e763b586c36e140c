#pragma once
// One connection to the Wayland compositor named by WAYLAND_DISPLAY, with the globals it
// announced and, once started, a thread of its own that reads and dispatches its events.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "injector/injector_owner.h"
#include "support/error.h"

struct wl_display;
struct wl_registry;
struct wl_event_queue;

/// One global the compositor announced: its name (a number), interface and version.
struct WaylandGlobal {
  std::uint32_t name;
  std::string interface;
  std::uint32_t version;
};

class WaylandConnection {
 public:
  /// Connects to WAYLAND_DISPLAY (or the compositor's default socket) and makes one registry round
  /// trip, so that globals() lists everything announced at connection time.
  static Result<std::shared_ptr<WaylandConnection>> open();
  ~WaylandConnection();
  WaylandConnection(const WaylandConnection&) = delete;
  WaylandConnection& operator=(const WaylandConnection&) = delete;

  [[nodiscard]] wl_display* display() const noexcept { return display_; }
  [[nodiscard]] wl_registry* registry() const noexcept { return registry_; }
  /// The globals announced before open() returned.
  [[nodiscard]] const std::vector<WaylandGlobal>& globals() const noexcept { return globals_; }
  /// The newest announcement of `interface` of at least `min_version`; nullptr when none.
  [[nodiscard]] const WaylandGlobal* find(std::string_view interface,
                                          std::uint32_t min_version = 1) const noexcept;

  struct GlobalCallbacks;
  /// Keeps the callbacks given to on_global running. Dropping it (or the connection going away)
  /// ends them, waiting for one that is running: whatever they reach may be freed right after.
  class GlobalWatch {
   public:
    GlobalWatch() = default;
    GlobalWatch(std::weak_ptr<GlobalCallbacks> callbacks, std::uint64_t registration)
        : callbacks_(std::move(callbacks)), registration_(registration) {}
    GlobalWatch(GlobalWatch&&) noexcept = default;
    GlobalWatch& operator=(GlobalWatch&& other) noexcept;
    ~GlobalWatch();

   private:
    void end() noexcept;
    std::weak_ptr<GlobalCallbacks> callbacks_;
    std::uint64_t registration_ = 0;
  };

  /// Called on the event thread for globals announced or withdrawn after open(), while the watch
  /// lives. One watch at a time: a new one replaces the callbacks (and the old watch then ends
  /// nothing). Register before start(); the callbacks run under the watch's own lock, so they
  /// must not drop their watch.
  [[nodiscard]] GlobalWatch on_global(std::function<void(const WaylandGlobal&)> added,
                                      std::function<void(std::uint32_t name)> removed);

  /// Blocks until the compositor has handled everything sent so far and its answers are
  /// dispatched. Only before start(): afterwards the event thread owns dispatching.
  Result<void> roundtrip();

  /// Starts the event thread. Listeners then run on that thread only.
  void start();
  /// Hands the reading to `owner` from now on: the event thread stops and the owner's thread
  /// reads and dispatches the events, so listeners run there. nullptr, once the owner stopped,
  /// leaves the connection unread.
  void adopt(InjectorOwner* owner);
  /// Stops the event thread and waits for it; no listener runs after this returns.
  void stop();

  /// Sends what is queued. Fails when the compositor is gone (and from then on).
  Result<void> flush();
  /// Sends what is queued and waits, at most `timeout`, until the compositor has handled it and
  /// the event thread has dispatched every event it sent before answering. Safe from any thread
  /// once start() ran, except from a listener.
  Result<void> sync(std::chrono::milliseconds timeout);
  /// True once the connection failed: the compositor went away or closed it.
  [[nodiscard]] bool lost() const noexcept;

 private:
  WaylandConnection() = default;
  void run_events();
  /// Reads and dispatches what has arrived, without waiting; false once the connection failed.
  bool read_available();
  /// sync() on the owner's thread, which reads for itself: nobody else would.
  Result<void> sync_reading(wl_event_queue* queue, const bool& done,
                            std::chrono::steady_clock::time_point deadline);
  void mark_lost() noexcept { lost_.store(true, std::memory_order_release); }

  friend struct WaylandConnectionListeners;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  std::vector<WaylandGlobal> globals_;
  bool started_ = false;
  std::shared_ptr<GlobalCallbacks> global_callbacks_;
  mutable std::atomic<bool> lost_{false};
  std::mutex flush_mutex_;
  // Held by the event thread from reading events to dispatching them, and by a sync() waiter while
  // it dispatches its own queue: the waiter never sees its answer before the events that came
  // ahead of it are dispatched. `reads_` counts the batches read.
  std::mutex events_mutex_;
  std::condition_variable events_read_;
  std::uint64_t reads_ = 0;
  int wake_fd_ = -1;  // an eventfd that ends the event thread's poll
  std::thread events_;
  // The thread that reads instead of events_, once adopted.
  std::atomic<InjectorOwner*> owner_{nullptr};
};
