// The D-Bus client is sd-bus (libsystemd): a C library every Debian system already has at run
// time (libsystemd0), reference-counted handles that fit unique_ptr, an explicit
// process/wait loop that a thread of our own can own, and errors as return codes, never
// exceptions. sdbus-c++ would add a runtime library Debian 12 installs on few desktops and owns
// its own event loop thread, which would leave two threads deciding when the bus is read.
#include "backends/portal/portal_bus.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/epoll.h>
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
  bus->epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (bus->epoll_fd_ < 0) return fail(fmt::format("epoll_create1: {}", std::strerror(errno)));
  epoll_event wake{.events = EPOLLIN, .data = {.fd = bus->wake_fd_}};
  epoll_event socket{.events = 0, .data = {.fd = sd_bus_get_fd(raw)}};
  if (::epoll_ctl(bus->epoll_fd_, EPOLL_CTL_ADD, bus->wake_fd_, &wake) != 0 ||
      ::epoll_ctl(bus->epoll_fd_, EPOLL_CTL_ADD, socket.data.fd, &socket) != 0) {
    return fail(fmt::format("epoll_ctl: {}", std::strerror(errno)));
  }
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
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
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

void PortalBus::watch_bus(std::uint32_t events) {
  if (events == watched_ || lost()) return;
  epoll_event socket{.events = events, .data = {.fd = sd_bus_get_fd(bus_.get())}};
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, socket.data.fd, &socket) == 0) watched_ = events;
}

std::uint32_t PortalBus::wanted_events() {
  const int events = sd_bus_get_events(bus_.get());
  if (events < 0) return 0;
  std::uint32_t wanted = 0;
  if ((events & POLLIN) != 0) wanted |= EPOLLIN;
  if ((events & POLLOUT) != 0) wanted |= EPOLLOUT;
  return wanted;
}

Result<void> PortalBus::borrow(const std::function<Result<void>(sd_bus*)>& call,
                               std::chrono::milliseconds timeout, bool waits) {
  if (on_bus_thread()) return fail("a borrowed call from the bus thread");
  std::unique_lock lock(bus_mutex_, std::defer_lock);
  if (!lock.try_lock_for(timeout)) {
    return fail(fmt::format("the desktop portal did not answer within {} ms", timeout.count()));
  }
  if (lost()) return fail("the session bus connection is closed");
  if (waits) watch_bus(0);
  Result<void> result = call(bus_.get());
  // Messages the call read past its answer wait in sd-bus's queue, which the socket no longer
  // announces: the bus thread is woken for them. It is so for a timeout of 0.
  std::uint64_t until = UINT64_MAX;
  const bool queued = sd_bus_get_timeout(bus_.get(), &until) > 0 && until == 0;
  watch_bus(wanted_events());
  lock.unlock();
  if (queued) {
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
  }
  return result;
}

void PortalBus::loop() {
  sd_bus* bus = bus_.get();
  for (;;) {
    std::unique_lock bus_lock(bus_mutex_);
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
    // read signals off the socket that the socket would not announce again.
    int r = 0;
    while (!lost() && (r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0 && !lost()) {
      lost_.store(true, std::memory_order_release);
      logging::emit(logging::Level::Warn, "quorvane_rc_stub::portal", "session bus connection lost",
                    {{"error", logging::Display{std::strerror(-r)}}});
      // A broken socket stays readable: it is watched no more.
      epoll_event none{};
      (void)::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, sd_bus_get_fd(bus), &none);
      if (on_lost_) on_lost_();
    }
    int timeout_ms = -1;
    for (const auto& timer : timers_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer.first - Clock::now());
      const int ms = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    if (!lost()) {
      watch_bus(wanted_events());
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
    bus_lock.unlock();
    epoll_event events[2];
    const int n = ::epoll_wait(epoll_fd_, events, 2, timeout_ms);
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd != wake_fd_) continue;
      std::uint64_t count = 0;
      (void)::read(wake_fd_, &count, sizeof count);
    }
  }
}
