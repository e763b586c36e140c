#include "wayland/wayland_connection.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "support/logging.h"

struct WaylandConnection::GlobalCallbacks {
  std::mutex mutex;
  std::function<void(const WaylandGlobal&)> added;
  std::function<void(std::uint32_t)> removed;
  std::uint64_t registration = 0;  // which watch the callbacks belong to
};

// The registry is the connection's own and is destroyed with it, after the event thread stopped:
// its listeners can hold the connection itself. What they call on to is held by a GlobalWatch.
struct WaylandConnectionListeners {
  static void global(void* data, wl_registry* /*registry*/, std::uint32_t name,
                     const char* interface, std::uint32_t version) {
    auto* self = static_cast<WaylandConnection*>(data);
    WaylandGlobal announced{name, interface, version};
    if (!self->started_) {
      self->globals_.push_back(std::move(announced));
      return;
    }
    auto& callbacks = *self->global_callbacks_;
    std::lock_guard lock(callbacks.mutex);
    if (callbacks.added) callbacks.added(announced);
  }
  static void global_remove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
    auto* self = static_cast<WaylandConnection*>(data);
    if (!self->started_) {
      std::erase_if(self->globals_, [&](const WaylandGlobal& g) { return g.name == name; });
      return;
    }
    auto& callbacks = *self->global_callbacks_;
    std::lock_guard lock(callbacks.mutex);
    if (callbacks.removed) callbacks.removed(name);
  }
};

WaylandConnection::GlobalWatch& WaylandConnection::GlobalWatch::operator=(
    GlobalWatch&& other) noexcept {
  if (this != &other) {
    end();
    callbacks_ = std::move(other.callbacks_);
    registration_ = other.registration_;
  }
  return *this;
}

WaylandConnection::GlobalWatch::~GlobalWatch() { end(); }

void WaylandConnection::GlobalWatch::end() noexcept {
  const auto callbacks = callbacks_.lock();
  callbacks_.reset();
  if (!callbacks) return;
  std::lock_guard lock(callbacks->mutex);
  if (callbacks->registration != registration_) return;
  callbacks->added = nullptr;
  callbacks->removed = nullptr;
}

namespace {
const wl_registry_listener registry_listener{&WaylandConnectionListeners::global,
                                             &WaylandConnectionListeners::global_remove};

Error errno_error(const char* what, int error_number) {
  return Error{fmt::format("{}: {}", what, std::strerror(error_number))};
}

// libwayland prints its own complaints (no XDG_RUNTIME_DIR, a protocol error) on standard
// error; they go through the log filter and output like every other library's.
void log_wayland_message(const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  std::string_view message(text);
  while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  logging::emit(logging::Level::Debug, "wayland_client", message);
}
}  // namespace

Result<std::shared_ptr<WaylandConnection>> WaylandConnection::open() {
  static std::once_flag log_handler;
  std::call_once(log_handler, [] { wl_log_set_handler_client(&log_wayland_message); });
  std::shared_ptr<WaylandConnection> connection(new WaylandConnection());
  connection->global_callbacks_ = std::make_shared<GlobalCallbacks>();
  connection->display_ = wl_display_connect(nullptr);
  if (connection->display_ == nullptr) {
    return fail(errno_error("cannot connect to the Wayland compositor", errno));
  }
  connection->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (connection->wake_fd_ < 0) return fail(errno_error("eventfd failed", errno));
  connection->registry_ = wl_display_get_registry(connection->display_);
  wl_registry_add_listener(connection->registry_, &registry_listener, connection.get());
  if (auto done = connection->roundtrip(); !done) return fail(std::move(done).error());
  return connection;
}

WaylandConnection::~WaylandConnection() {
  stop();
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  if (display_ != nullptr) wl_display_disconnect(display_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

const WaylandGlobal* WaylandConnection::find(std::string_view interface,
                                             std::uint32_t min_version) const noexcept {
  const WaylandGlobal* found = nullptr;
  for (const auto& global : globals_) {
    if (global.interface == interface && global.version >= min_version) found = &global;
  }
  return found;
}

WaylandConnection::GlobalWatch WaylandConnection::on_global(
    std::function<void(const WaylandGlobal&)> added, std::function<void(std::uint32_t)> removed) {
  std::lock_guard lock(global_callbacks_->mutex);
  global_callbacks_->added = std::move(added);
  global_callbacks_->removed = std::move(removed);
  return GlobalWatch(global_callbacks_, ++global_callbacks_->registration);
}

Result<void> WaylandConnection::roundtrip() {
  if (wl_display_roundtrip(display_) < 0) {
    mark_lost();
    return fail(
        errno_error("the Wayland compositor connection failed", wl_display_get_error(display_)));
  }
  return {};
}

void WaylandConnection::start() {
  if (started_) return;
  started_ = true;
  events_ = std::thread([this] { run_events(); });
}

void WaylandConnection::adopt(InjectorOwner* owner) {
  stop();
  owner_.store(owner);
  if (owner == nullptr) return;
  // The watch holds the connection by pointer: the owner stops, and with it the watch, before
  // the injector that holds the connection goes.
  owner->watch_readable(wl_display_get_fd(display_), [this] { return read_available(); });
}

// Called when the socket has data, by the event thread or the owner's watch: dispatches what is
// queued, then reads all there is, dispatching as it goes, so that a watch that only hears of
// new data misses none.
bool WaylandConnection::read_available() {
  const int fd = wl_display_get_fd(display_);
  for (;;) {
    {
      std::lock_guard lock(events_mutex_);
      bool prepared = false;
      while (!lost_.load(std::memory_order_acquire)) {
        if (wl_display_prepare_read(display_) == 0) {
          prepared = true;
          break;
        }
        if (wl_display_dispatch_pending(display_) < 0) mark_lost();
      }
      if (!prepared) break;
      pollfd in{fd, POLLIN, 0};
      if (::poll(&in, 1, 0) <= 0 || (in.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        wl_display_cancel_read(display_);
        break;
      }
      if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) {
        mark_lost();
        break;
      }
      ++reads_;
    }
    events_read_.notify_all();
  }
  events_read_.notify_all();
  if (lost_.load(std::memory_order_acquire)) return false;
  (void)flush();
  return true;
}

void WaylandConnection::stop() {
  if (!events_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  events_.join();
}

// The one reader of the socket. Other threads send requests and flush; sync() dispatches its own
// queue.
void WaylandConnection::run_events() {
  const int fd = wl_display_get_fd(display_);
  // Waiters look at lost() when woken; they must not sleep through the end of this thread.
  struct WakeWaiters {
    WaylandConnection& self;
    ~WakeWaiters() {
      std::unique_lock lock(self.events_mutex_);
      lock.unlock();
      self.events_read_.notify_all();
    }
  } wake_waiters{*this};
  // What is queued already is dispatched before the first wait, and what is to send is sent.
  if (!read_available()) return;
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    if (!read_available()) return;
  }
}

Result<void> WaylandConnection::flush() {
  std::lock_guard lock(flush_mutex_);
  if (lost()) return fail("the Wayland compositor connection is lost");
  while (true) {
    if (wl_display_flush(display_) >= 0) return {};
    if (errno == EAGAIN) {
      // The socket buffer is full: wait until the compositor has read some, but not forever.
      pollfd out{wl_display_get_fd(display_), POLLOUT, 0};
      if (::poll(&out, 1, 5000) > 0) continue;
      mark_lost();
      return fail("the Wayland compositor stopped reading");
    }
    mark_lost();
    return fail(errno_error("the Wayland compositor connection is lost", errno));
  }
}

namespace {
struct QueueDestroy {
  void operator()(wl_event_queue* queue) const noexcept { wl_event_queue_destroy(queue); }
};
struct CallbackDestroy {
  void operator()(wl_callback* callback) const noexcept { wl_callback_destroy(callback); }
};
using OwnedCallback = std::unique_ptr<wl_callback, CallbackDestroy>;

void sync_done(void* data, wl_callback* /*callback*/, std::uint32_t /*serial*/) {
  *static_cast<bool*>(data) = true;
}
const wl_callback_listener sync_listener{&sync_done};
}  // namespace

Result<void> WaylandConnection::sync(std::chrono::milliseconds timeout) {
  if (!started_) return roundtrip();
  if (lost()) return fail("the Wayland compositor connection is lost");
  // The callback is made through a wrapper on a queue of this call's own, so it belongs to that
  // queue from the moment it exists: the event thread, which dispatches the default queue only,
  // can neither take its `done` before the listener is set nor leave it undelivered.
  const std::unique_ptr<wl_event_queue, QueueDestroy> queue(wl_display_create_queue(display_));
  if (!queue) return fail("wl_display_create_queue failed");
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display_));
  if (wrapper == nullptr) return fail("wl_proxy_create_wrapper failed");
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue.get());
  OwnedCallback callback(wl_display_sync(wrapper));
  wl_proxy_wrapper_destroy(wrapper);
  if (!callback) return fail("wl_display_sync failed");
  bool done = false;  // set by sync_done, which runs on this thread only
  wl_callback_add_listener(callback.get(), &sync_listener, &done);
  if (auto flushed = flush(); !flushed) return flushed;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (InjectorOwner* owner = owner_.load(); owner != nullptr && owner->on_owner_thread()) {
    return sync_reading(queue.get(), done, deadline);
  }
  std::unique_lock lock(events_mutex_);
  while (true) {
    if (wl_display_dispatch_queue_pending(display_, queue.get()) < 0) {
      return fail("the Wayland compositor connection is lost");
    }
    if (done) return {};
    // A compositor that died never answers and wakes nobody: look again now and then.
    if (lost() || std::chrono::steady_clock::now() >= deadline) {
      return fail("the Wayland compositor did not answer in time");
    }
    const std::uint64_t seen = reads_;
    events_read_.wait_until(
        lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
        [&] { return reads_ != seen; });
  }
}

Result<void> WaylandConnection::sync_reading(wl_event_queue* queue, const bool& done,
                                             std::chrono::steady_clock::time_point deadline) {
  const int fd = wl_display_get_fd(display_);
  for (;;) {
    {
      std::lock_guard lock(events_mutex_);
      if (wl_display_dispatch_queue_pending(display_, queue) < 0) {
        return fail("the Wayland compositor connection is lost");
      }
    }
    if (done) return {};
    const auto now = std::chrono::steady_clock::now();
    if (lost() || now >= deadline) return fail("the Wayland compositor did not answer in time");
    pollfd in{fd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    if (::poll(&in, 1, static_cast<int>(left.count())) > 0 && !read_available()) {
      return fail("the Wayland compositor connection is lost");
    }
  }
}

bool WaylandConnection::lost() const noexcept {
  if (lost_.load(std::memory_order_acquire) || wl_display_get_error(display_) != 0) return true;
  // A compositor that died has closed its end: the socket hangs up at once, while the event
  // thread may not have woken yet. Asking here makes the first call after the death fail as
  // every later one does.
  pollfd hung{wl_display_get_fd(display_), 0, 0};
  if (::poll(&hung, 1, 0) > 0 && (hung.revents & (POLLHUP | POLLERR)) != 0) {
    lost_.store(true, std::memory_order_release);
    return true;
  }
  return false;
}
