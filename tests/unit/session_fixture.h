#pragma once
// What the session tests share: an injector that records each call as a readable string (and can
// hold, fail or throw on any of them), a server that runs one session per loopback connection as
// the stub does, the greeting a page gets here, and the fixture that keeps logging off.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/session.h"
#include "support/logging.h"

namespace session_test {

class RecordingInjector final : public Injector {
 public:
  Result<void> mouse_move(float x, float y) override {
    return input(fmt::format("move {} {}", x, y));
  }
  Result<void> mouse_button(PointerButton b, bool down, float x, float y) override {
    return input(fmt::format("button {} {} {} {}", to_string(b), down, x, y));
  }
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override {
    return input(fmt::format("wheel {} {} {} {}", dx, dy, x, y));
  }
  Result<void> key(std::uint32_t usage, bool down, KeyMods mods) override {
    auto keyed = input(fmt::format("key {} {} {}", usage, down, debug_string(mods)));
    std::lock_guard lock(mutex_);
    if (key_delay_.count() > 0) keys_open_at_ = std::chrono::steady_clock::now() + key_delay_;
    return keyed;
  }
  [[nodiscard]] bool has_key(std::uint32_t usage) const noexcept override {
    return usage != kNoKey;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point keys_open_at() const noexcept override {
    std::lock_guard lock(mutex_);
    return keys_open_at_;
  }
  Result<void> clip_set_text(std::string_view text) override {
    {
      std::lock_guard lock(mutex_);
      clip_ = text;
    }
    return record(fmt::format("clip_set {}", text.size()));
  }
  Result<std::string> clip_get_text() override {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !hold_clipboard_; });
    }
    if (auto r = record("clip_get"); !r) return std::unexpected(r.error());
    std::lock_guard lock(mutex_);
    return clip_;
  }
  Result<void> release_all() override {
    ++interruptions_;
    return record("release_all");
  }
  Result<void> shutdown() override {
    ++interruptions_;
    return record("shutdown");
  }
  // One call per character; while typing is held, each character waits inside the call.
  Result<void> begin_text(std::u32string_view characters) override {
    std::lock_guard lock(mutex_);
    text_left_ = characters.size();
    return {};
  }
  Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) override {
    if (auto r = record(fmt::format("type U+{:04X}", static_cast<std::uint32_t>(rest.front())));
        !r) {
      return std::unexpected(r.error());
    }
    std::unique_lock lock(mutex_);
    --text_left_;
    changed_.wait(lock, [&] { return !hold_typing_; });
    return std::nullopt;
  }
  [[nodiscard]] std::chrono::milliseconds text_pause() const noexcept override {
    std::lock_guard lock(mutex_);
    return text_pause_;
  }
  // A text that ends before its last character was stopped.
  Result<std::chrono::milliseconds> end_text(bool) override {
    bool stopped = false;
    {
      std::lock_guard lock(mutex_);
      stopped = std::exchange(text_left_, 0) > 0;
    }
    if (stopped) {
      if (auto r = record("type stopped"); !r) return std::unexpected(r.error());
    }
    return std::chrono::milliseconds{0};
  }
  [[nodiscard]] std::uint64_t interruptions() const noexcept override { return interruptions_; }

  void hold_typing(bool hold) {
    std::lock_guard lock(mutex_);
    hold_typing_ = hold;
    changed_.notify_all();
  }
  /// The pause after each typed character, which a stop ends early.
  void pause_typing(std::chrono::milliseconds pause) {
    std::lock_guard lock(mutex_);
    text_pause_ = pause;
  }
  /// Pointer and key calls wait inside the injector while held, as on a desktop that stopped
  /// answering; each is recorded before it waits.
  void hold_input(bool hold) {
    std::lock_guard lock(mutex_);
    hold_input_ = hold;
    changed_.notify_all();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t call_count() const {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }
  int count(const std::string& call) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count(calls_.begin(), calls_.end(), call));
  }
  /// Calls starting with `prefix` throw from inside the injector.
  void throw_on(std::string prefix) {
    std::lock_guard lock(mutex_);
    throw_prefix_ = std::move(prefix);
  }
  void fail_with(std::string prefix, Error error) {
    std::lock_guard lock(mutex_);
    fail_prefix_ = std::move(prefix);
    failure_ = std::move(error);
  }
  void hold_clipboard(bool hold) {
    std::lock_guard lock(mutex_);
    hold_clipboard_ = hold;
    changed_.notify_all();
  }
  bool wait_for_calls(std::size_t n,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return calls_.size() >= n; });
  }
  /// Key calls end a key delay this long after they return.
  void key_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    key_delay_ = delay;
  }
  /// When each recorded call was made, in the order of calls().
  std::vector<std::chrono::steady_clock::time_point> times() const {
    std::lock_guard lock(mutex_);
    return times_;
  }

  /// The usage has_key says has no key.
  static constexpr std::uint32_t kNoKey = 0x66;

 private:
  Result<void> input(std::string call) {
    auto recorded = record(std::move(call));
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !hold_input_; });
    return recorded;
  }
  Result<void> record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    times_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
    if (!throw_prefix_.empty() && call.starts_with(throw_prefix_))
      throw std::runtime_error("injector blew up");
    if (!fail_prefix_.empty() && call.starts_with(fail_prefix_)) return std::unexpected(failure_);
    return {};
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::string clip_;
  std::string fail_prefix_;
  std::string throw_prefix_;
  Error failure_{""};
  bool hold_clipboard_ = false;
  bool hold_typing_ = false;
  bool hold_input_ = false;
  std::size_t text_left_ = 0;
  std::chrono::milliseconds text_pause_{0};
  std::chrono::milliseconds key_delay_{0};
  std::chrono::steady_clock::time_point keys_open_at_{};
  std::atomic<std::uint64_t> interruptions_{0};
  std::vector<std::chrono::steady_clock::time_point> times_;
};

// Accepts connections on 127.0.0.1:0 and runs one session per connection, as the stub does.
class SessionServer {
 public:
  explicit SessionServer(bool allow_all = false) {
    unsetenv("DISPLAY");  // the greeting's probe then answers without any display
    shared_.desktop = DesktopLoop::start(injector_, true).value();
    shared_.greetings = std::make_shared<GreetingReports>(kGreetingPatience);
    shared_.allowlist = std::make_shared<const OriginAllowlist>(build_origin_allowlist({}));
    shared_.allow_all_origins = allow_all;
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    boost::asio::co_spawn(accept_strand_, accept_loop(), boost::asio::detached);
  }
  // Pages close before the server goes: let their sessions finish, then stop in the stub's order.
  ~SessionServer() {
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return ended_.size() >= started_; });
    }
    // On the accept loop's strand: an acceptor is not to be closed while another thread starts
    // its next accept, which a session that ended at once makes likely.
    std::promise<void> closed;
    boost::asio::post(accept_strand_, [&] {
      acceptor_.close();
      closed.set_value();
    });
    closed.get_future().wait();
    workers_.stop();
    workers_.join();
    shared_.desktop->stop();
  }

  std::uint16_t port() const { return port_; }
  RecordingInjector& injector() { return *injector_; }
  /// Waits until `n` sessions have ended; returns their outermost error texts ("" for success).
  std::vector<std::string> wait_ended(
      std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, deadline, [&] { return ended_.size() >= n; });
    return ended_;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto strand = boost::asio::make_strand(workers_);
      auto [ec, socket] = co_await acceptor_.async_accept(
          strand, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      {
        std::lock_guard lock(mutex_);
        ++started_;
      }
      boost::asio::co_spawn(strand, run_session(std::move(socket), shared_),
                            [this](std::exception_ptr, Result<void> r) {
                              std::lock_guard lock(mutex_);
                              ended_.push_back(r ? "" : r.error().message);
                              changed_.notify_all();
                            });
    }
  }

  // One thread, as the stub's network loop: the greeting reports are that thread's alone.
  boost::asio::thread_pool workers_{1};
  boost::asio::strand<boost::asio::thread_pool::executor_type> accept_strand_ =
      boost::asio::make_strand(workers_);
  boost::asio::ip::tcp::acceptor acceptor_{accept_strand_};
  std::uint16_t port_ = 0;
  std::shared_ptr<RecordingInjector> injector_ = std::make_shared<RecordingInjector>();
  SessionShared shared_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> ended_;
  std::size_t started_ = 0;
};

inline constexpr std::string_view kBlockedHello =
    R"({"kind":"rc-hello","version":"0.2.2","caps":["mouse","keyboard","clipboard","text"],)"
    R"("permissions":{"accessibility":null,"input_monitoring":null,"x11_inject":false,)"
    R"("windows_input":null,"os":"linux"}})";

class Session : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag installed;
    std::call_once(installed, [] { logging::init_logging("off"); });
  }
};

}  // namespace session_test
