#pragma once
// Calls an injector through a real desktop loop from any number of test threads, each call
// blocking its thread until the loop has made it: what sessions do, without the sessions.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "main/desktop_loop.h"

namespace testing_support {

class DesktopLoopDriver {
 public:
  explicit DesktopLoopDriver(std::shared_ptr<Injector> injector, bool reaches_desktop = true)
      : loop_(DesktopLoop::start(std::move(injector), reaches_desktop).value()), caller_([this] {
          auto work = boost::asio::make_work_guard(context_);
          context_.run();
        }) {}
  ~DesktopLoopDriver() {
    context_.stop();
    caller_.join();
    // Before context_ goes: the loop may still be posting an answer to it.
    loop_->stop();
  }
  DesktopLoopDriver(const DesktopLoopDriver&) = delete;
  DesktopLoopDriver& operator=(const DesktopLoopDriver&) = delete;

  /// call(Injector&) made on the desktop loop.
  template <class F>
  auto call(F call) {
    return wait(loop_->call(std::move(call)));
  }
  Result<void> mouse_move(float x, float y) {
    return call([=](Injector& injector) { return injector.mouse_move(x, y); });
  }
  Result<void> mouse_button(PointerButton button, bool down, float x, float y) {
    return call([=](Injector& injector) { return injector.mouse_button(button, down, x, y); });
  }
  Result<void> mouse_wheel(float dx, float dy, float x, float y) {
    return call([=](Injector& injector) { return injector.mouse_wheel(dx, dy, x, y); });
  }
  Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods = {}) {
    return wait(loop_->key(hid_usage, down, mods));
  }
  Result<void> type_text(std::u32string characters, std::stop_token stop = {}) {
    return wait(loop_->type_text(std::move(characters), std::move(stop)));
  }
  Result<void> clip_set_text(std::string text) {
    return wait(loop_->clip_set_text(std::move(text)));
  }
  Result<std::string> clip_get_text() { return wait(loop_->clip_get_text()); }
  Result<void> release_all() {
    return call([](Injector& injector) { return injector.release_all(); });
  }
  Result<void> shutdown() {
    return call([](Injector& injector) { return injector.shutdown(); });
  }
  [[nodiscard]] DesktopLoop& loop() { return *loop_; }

 private:
  template <class T>
  T wait(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(context_, std::move(work), boost::asio::use_future).get();
  }

  std::shared_ptr<DesktopLoop> loop_;
  boost::asio::io_context context_{1};
  std::thread caller_;
};

}  // namespace testing_support
