// The D-Bus client is sd-bus (libsystemd): a C library every Debian system already has at run
// time (libsystemd0), reference-counted handles that fit unique_ptr, an explicit
// process/wait loop that a thread of our own can own, and errors as return codes, never
// exceptions. sdbus-c++ would add a runtime library Debian 12 installs on few desktops and owns
// its own event loop thread, which would leave two threads deciding when the bus is read.
#include "backends/portal/portal_bus.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/logging.h"

Result<std::shared_ptr<PortalBus>> PortalBus::open() {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) {
    return fail(fmt::format("cannot connect to the session bus: {}", std::strerror(-r)));
  }
  std::shared_ptr<PortalBus> bus(new PortalBus());
  bus->bus_.reset(raw);
  const char* unique = nullptr;
  if (const int r = sd_bus_get_unique_name(raw, &unique); r < 0 || unique == nullptr) {
    return fail(fmt::format("the session bus gave no unique name: {}", std::strerror(-r)));
  }
  bus->unique_name_ = unique;
  bus->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (bus->wake_fd_ < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
  bus->thread_ = std::thread([raw_self = bus.get()] { raw_self->loop(); });
  return bus;
}

PortalBus::~PortalBus() {
  {
    std::lock_guard lock(tasks_mutex_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  tasks_.clear();  // their promises break: a waiter learns the bus is gone
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool PortalBus::post(Task task) {
  {
    std::lock_guard lock(tasks_mutex_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
  }
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  return true;
}

void PortalBus::post_after(std::chrono::milliseconds delay, Task task) {
  timers_.emplace_back(Clock::now() + delay, std::move(task));
}

void PortalBus::loop() {
  sd_bus* bus = bus_.get();
  for (;;) {
    std::deque<Task> ready;
    {
      std::lock_guard lock(tasks_mutex_);
      if (stopping_) return;
      ready.swap(tasks_);
    }
    for (Task& task : ready) task(bus);
    const auto now = Clock::now();
    std::vector<Task> due;
    std::erase_if(timers_, [&](auto& timer) {
      if (timer.first > now) return false;
      due.push_back(std::move(timer.second));
      return true;
    });
    for (Task& task : due) task(bus);
    // Everything queued is dispatched before sleeping: a blocking call inside a task may have
    // read signals off the socket that poll would not see again.
    int r = 0;
    while (!lost() && (r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0 && !lost()) {
      lost_.store(true, std::memory_order_release);
      logging::emit(logging::Level::Warn, "quorvane_rc_stub::portal", "session bus connection lost",
                    {{"error", logging::Display{std::strerror(-r)}}});
      if (on_lost_) on_lost_();
    }
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    int timeout_ms = -1;
    for (const auto& timer : timers_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer.first - Clock::now());
      const int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    if (!lost()) {
      fds[1].fd = sd_bus_get_fd(bus);
      fds[1].events = static_cast<short>(sd_bus_get_events(bus));
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t now_us =
            static_cast<std::uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
        const std::uint64_t left_ms = until <= now_us ? 0 : (until - now_us + 999) / 1000;
        const int ms = static_cast<int>(std::min<std::uint64_t>(left_ms, 60'000));
        timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
      }
    }
    if (::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout_ms) < 0 && errno != EINTR) return;
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      (void)::read(wake_fd_, &count, sizeof count);
    }
  }
}
