#include "main/desktop_loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "injector/text_typist.h"
#include "support/logging.h"

namespace net = boost::asio;
using logging::Level;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto nothrow = net::as_tuple(net::use_awaitable);

// Waits on `timer` until `at`; a cancel (a stop) ends the wait early.
net::awaitable<void> wait_until(net::steady_timer& timer, Clock::time_point at) {
  timer.expires_at(at);
  auto [ec] = co_await timer.async_wait(nothrow);
  (void)ec;
}

}  // namespace

struct DesktopLoop::Watch {
  Watch(net::io_context& context, int fd, std::function<bool()> then)
      : descriptor(context, fd), readable(std::move(then)) {}
  net::posix::stream_descriptor descriptor;
  std::function<bool()> readable;
};

DesktopLoop::DesktopLoop(std::shared_ptr<Injector> injector, bool reaches_desktop)
    : injector_(std::move(injector)), reaches_desktop_(reaches_desktop) {}

Result<std::shared_ptr<DesktopLoop>> DesktopLoop::start(std::shared_ptr<Injector> injector,
                                                        bool reaches_desktop) {
  // Asio's thread pools and io_context report what they cannot build by throwing.
  std::shared_ptr<DesktopLoop> loop;
  try {
    loop.reset(new DesktopLoop(std::move(injector), reaches_desktop));
    loop->desktop_thread_ = std::thread([raw = loop.get()] {
      auto work = net::make_work_guard(raw->desktop_);
      raw->desktop_.run();
    });
  } catch (const std::exception& e) {
    return fail(Error{e.what()}.context("Failed building the Runtime"));
  }
  if (reaches_desktop) loop->injector_->set_owner(loop.get());
  return loop;
}

DesktopLoop::~DesktopLoop() { stop(); }

void DesktopLoop::stop() {
  desktop_.stop();
  if (desktop_thread_.joinable()) desktop_thread_.join();
  if (reaches_desktop_) injector_->set_owner(nullptr);
  for (const auto& watch : watches_) watch->descriptor.release();  // the injector's to close
  watches_.clear();
  for (auto* pool : {&clipboard_, &probe_pool_}) {
    pool->stop();
    pool->join();
  }
}

void DesktopLoop::post(std::function<void()> work) { net::post(desktop_, std::move(work)); }

void DesktopLoop::watch_readable(int fd, std::function<bool()> readable) {
  // Registered on the loop's thread: the list is the loop's alone.
  net::post(desktop_, [this, fd, readable = std::move(readable)]() mutable {
    auto watch = std::make_shared<Watch>(desktop_, fd, std::move(readable));
    watches_.push_back(watch);
    // Anything that arrived before the watch is read at once.
    if (!watch->readable()) {
      watch->descriptor.release();
      std::erase(watches_, watch);
      return;
    }
    arm(watch);
  });
}

void DesktopLoop::arm(const std::shared_ptr<Watch>& watch) {
  watch->descriptor.async_wait(net::posix::descriptor_base::wait_read,
                               [this, watch](const boost::system::error_code& ec) {
                                 if (ec) return;
                                 if (watch->readable()) {
                                   arm(watch);
                                   return;
                                 }
                                 watch->descriptor.release();
                                 std::erase(watches_, watch);
                               });
}

bool DesktopLoop::on_owner_thread() const noexcept {
  return std::this_thread::get_id() == desktop_thread_.get_id();
}

void DesktopLoop::post(std::function<void(Injector&)> call) {
  if (!reaches_desktop_) {
    call(*injector_);
    return;
  }
  net::post(desktop_, [injector = injector_, call = std::move(call)] { call(*injector); });
}

net::awaitable<Result<void>> DesktopLoop::key_on_loop(std::uint32_t hid_usage, bool down,
                                                      KeyMods mods) {
  // Keys go out in the order they came: each waits for its turn, then for the delay. Timers due
  // at the same time fire in no set order, so the turn is a ticket, not a timer.
  const std::uint64_t ticket = next_key_ticket_++;
  net::steady_timer pause(desktop_);
  while (ticket != serving_key_ticket_) {
    waiting_keys_.push_back(&pause);
    co_await wait_until(pause, Clock::time_point::max());
    std::erase(waiting_keys_, &pause);
  }
  while (Clock::now() < injector_->keys_open_at()) {
    co_await wait_until(pause, injector_->keys_open_at());
  }
  auto send = [&] { return injector_->key(hid_usage, down, mods); };
  auto sent = call_caught(send);
  ++serving_key_ticket_;
  for (net::steady_timer* waiting : waiting_keys_) waiting->cancel();
  co_return sent;
}

net::awaitable<Result<void>> DesktopLoop::key(std::uint32_t hid_usage, bool down, KeyMods mods) {
  if (!reaches_desktop_) {
    auto send = [&] { return injector_->key(hid_usage, down, mods); };
    co_return call_caught(send);
  }
  auto on_loop = key_on_loop(hid_usage, down, mods);
  auto spawned = net::co_spawn(desktop_, std::move(on_loop), net::use_awaitable);
  co_return co_await std::move(spawned);
}

// Each character is one step on the loop; between two, whatever else is queued there (another
// page's key, move or text) takes its turn.
net::awaitable<Result<void>> DesktopLoop::type_on_loop(std::u32string characters,
                                                       std::stop_token stop) {
  auto pause = std::make_shared<net::steady_timer>(desktop_);
  // A stop requested on the network loop ends a pause at once.
  const std::stop_callback wake(stop, [pause, executor = desktop_.get_executor()] {
    net::post(executor, [pause] { pause->cancel(); });
  });
  TextTypist typist(*injector_, std::move(characters), stop);
  for (;;) {
    std::optional<TextTypist::Step> step;
    try {
      step = typist.step();
    } catch (...) {
      // Whatever the text had bound goes back, as after any failed character.
      const std::string what = hand_over_detail::describe(std::current_exception());
      auto end_all = [&] { return injector_->end_text(true); };
      (void)call_caught(end_all);
      co_return fail(what);
    }
    if (auto* done = std::get_if<TextTypist::Done>(&*step)) co_return std::move(*done);
    // Made in place (a dry run), a text waits for nothing and lets nobody in: it logs.
    if (!reaches_desktop_) continue;
    if (auto* later = std::get_if<TextTypist::Pause>(&*step)) {
      co_await wait_until(*pause, later->until);
    } else {
      co_await net::post(desktop_, net::use_awaitable);
    }
  }
}

net::awaitable<Result<void>> DesktopLoop::type_text(std::u32string characters,
                                                    std::stop_token stop) {
  auto on_loop = type_on_loop(std::move(characters), std::move(stop));
  if (!reaches_desktop_) co_return co_await std::move(on_loop);
  auto spawned = net::co_spawn(desktop_, std::move(on_loop), net::use_awaitable);
  co_return co_await std::move(spawned);
}

net::awaitable<Result<void>> DesktopLoop::clip_set_text(std::string text) {
  auto set = [injector = injector_, text = std::move(text)] {
    return injector->clip_set_text(text);
  };
  if (!reaches_desktop_) co_return call_caught(set);
  auto executor = clipboard_.get_executor();
  co_return co_await run_on(executor, std::move(set));
}

net::awaitable<Result<std::string>> DesktopLoop::clip_get_text() {
  auto get = [injector = injector_] { return injector->clip_get_text(); };
  if (!reaches_desktop_) co_return call_caught(get);
  auto executor = clipboard_.get_executor();
  co_return co_await run_on(executor, std::move(get));
}

bool DesktopLoop::stop_input(std::chrono::milliseconds deadline) {
  auto stop = [injector = injector_] {
    (void)injector->shutdown();
    if (auto released = injector->release_all(); !released) {
      logging::emit(Level::Warn, targets::stub, "release_all on exit failed",
                    {{"error", logging::Display{released.error().message}}});
    }
  };
  if (!reaches_desktop_) {
    stop();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  net::post(desktop_, [stop, done] {
    stop();
    done->set_value();
  });
  return finished.wait_for(deadline) == std::future_status::ready;
}
