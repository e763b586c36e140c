#pragma once
// Who runs what, and who owns which state:
// - The main thread runs start-up, then the acceptor and the stop signals (main/server.cpp).
// - The network loop (one thread, one io_context) runs admission, handshakes and every session:
//   reads, decoding and replies. It never waits for a desktop: a session hands each call to the
//   desktop loop or a worker and awaits the answer (a pointer call's only answer is its error,
//   which comes back in order with the page's other replies), so its own messages stay in order
//   while other pages, handshakes and greetings go on.
// - The desktop loop (DesktopLoop, one thread, its own io_context) owns the Injector: every
//   device, the held-input core, the keymaps and every text being typed. Nothing else calls it,
//   so that state needs no lock. The key delay and the pause between typed characters are
//   timers on this loop, and a text yields after each character, so that another page's key or
//   text takes its turn between two characters. The Wayland connection of the injector is read
//   here too (InjectorOwner::watch_readable), and work a backend starts itself (a portal grant
//   taken back) is posted here.
// - Workers: the clipboard's one thread, which makes the clipboard calls one at a time (a slow
//   owner may take seconds), and the probe's pool, for permission probes and consent prompts.
//   Each call is one awaitable job. A desktop that stops answering holds these and the desktop
//   loop, never the network loop.
// - Threads of the desktop libraries, each behind its backend: the X selection owner (answers
//   other clients' pastes), a thread per Wayland paste being served (a bounded number), the
//   portal's D-Bus thread (signals, and the answers of calls sent without waiting); and the
//   logger's writer. A Wayland connection reads on a thread of its own only until the desktop
//   loop adopts it.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "injector/injector.h"
#include "injector/injector_owner.h"
#include "main/hand_over.h"
#include "support/error.h"

class DesktopLoop final : private InjectorOwner {
 public:
  /// Starts the desktop thread and the workers, and makes the loop the injector's owner. With
  /// `reaches_desktop` false (a dry run, whose calls only log and return at once) input calls
  /// are made in place on the caller's thread instead: the hand-over would cost more than they.
  static Result<std::shared_ptr<DesktopLoop>> start(std::shared_ptr<Injector> injector,
                                                    bool reaches_desktop);
  /// Stops the threads: calls in progress finish, queued ones are dropped. Call once the loops
  /// that await its answers have stopped, before they are destroyed: a call that finishes posts
  /// its answer there. Idempotent; the destructor calls it.
  void stop();
  ~DesktopLoop();
  DesktopLoop(const DesktopLoop&) = delete;
  DesktopLoop& operator=(const DesktopLoop&) = delete;

  /// Runs call(Injector&) on the desktop loop and resumes the awaiting coroutine on its own
  /// executor with the result.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, Injector&>> call(F call) {
    auto on_injector = [injector = injector_, call = std::move(call)]() mutable {
      return call(*injector);
    };
    if (!reaches_desktop_) co_return call_caught(on_injector);
    auto executor = desktop_.get_executor();
    co_return co_await run_on(executor, std::move(on_injector));
  }
  /// Runs call(Injector&) on the desktop loop without waiting for it.
  void post(std::function<void(Injector&)> call);
  /// Makes an input call on the desktop loop without waiting for it, for calls whose only answer
  /// is an error: `failed` runs with it on `home`. Calls sent, posted and awaited from one
  /// thread are made in the order they were handed over. Sparing the way back spares the
  /// network loop a wake-up per pointer move.
  template <class Executor, class F>
  void send(Executor home, F call, std::function<void(Error)> failed) {
    auto on_injector = [injector = injector_, home, call = std::move(call),
                        failed = std::move(failed)]() mutable {
      auto made = [&] { return call(*injector); };
      auto done = call_caught(made);
      if (done) return;
      if (!failed) return;
      boost::asio::post(home,
                        [failed = std::move(failed), error = std::move(done).error()]() mutable {
                          failed(std::move(error));
                        });
    };
    if (!reaches_desktop_) {
      on_injector();
      return;
    }
    boost::asio::post(desktop_, std::move(on_injector));
  }
  [[nodiscard]] bool reaches_desktop() const noexcept { return reaches_desktop_; }
  /// Asked on the caller's thread (see Injector::has_key).
  [[nodiscard]] bool has_key(std::uint32_t hid_usage) const noexcept {
    return injector_->has_key(hid_usage);
  }
  /// A key event, made once the key delay after the last key event is over: waited out on a
  /// timer, so that pointer input goes on meanwhile.
  boost::asio::awaitable<Result<void>> key(std::uint32_t hid_usage, bool down, KeyMods mods);
  /// Types `characters` a character at a time on the desktop loop. Stops before the next
  /// character once `stop` is requested or a release_all or shutdown began after this call did,
  /// and then returns success; nothing stays pressed or bound. A character that cannot be typed
  /// fails the call where it stands.
  boost::asio::awaitable<Result<void>> type_text(std::u32string characters, std::stop_token stop);
  boost::asio::awaitable<Result<void>> clip_set_text(std::string text);
  boost::asio::awaitable<Result<std::string>> clip_get_text();
  /// Runs `work` on the probe's pool (a probe, a consent prompt).
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> probe(F work) {
    auto executor = probe_pool_.get_executor();
    co_return co_await run_on(executor, std::move(work));
  }

  /// For a process about to end, from any thread but the desktop loop's: stops input for good
  /// and releases what is held, waiting at most `deadline` for the loop to get to it. False when
  /// it did not in time (a desktop that stopped answering holds the loop).
  bool stop_input(std::chrono::milliseconds deadline);

 private:
  DesktopLoop(std::shared_ptr<Injector> injector, bool reaches_desktop);
  boost::asio::awaitable<Result<void>> key_on_loop(std::uint32_t hid_usage, bool down,
                                                   KeyMods mods);
  boost::asio::awaitable<Result<void>> type_on_loop(std::u32string characters,
                                                    std::stop_token stop);

  struct Watch;
  void post(std::function<void()> work) override;
  void watch_readable(int fd, std::function<bool()> readable) override;
  [[nodiscard]] bool on_owner_thread() const noexcept override;
  void arm(const std::shared_ptr<Watch>& watch);

  std::shared_ptr<Injector> injector_;
  const bool reaches_desktop_;
  // The order of the keys waiting for the key delay (the loop's alone).
  std::uint64_t next_key_ticket_ = 0;
  std::uint64_t serving_key_ticket_ = 0;
  std::vector<boost::asio::steady_timer*> waiting_keys_;
  boost::asio::io_context desktop_{1};
  // Descriptors watched for the injector; dropped before desktop_ goes.
  std::vector<std::shared_ptr<Watch>> watches_;
  boost::asio::thread_pool clipboard_{1};
  // Probes bound their own concurrency; consent prompts wait for the user.
  boost::asio::thread_pool probe_pool_{16};
  std::thread desktop_thread_;
};
