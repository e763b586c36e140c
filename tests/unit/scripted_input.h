#pragma once
// What the injectors' unit tests share: a script that a fake input layer follows (calls it
// records, calls it refuses or throws on, a hook that runs inside each call with the injector's
// locks held), a wait on a condition with a deadline, the host as the calls leave it, and a
// clipboard without a desktop.

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "injector/clipboard_layer.h"
#include "injector/injector.h"
#include "support/error.h"

namespace scripted_input {

using V = std::vector<std::string>;

struct Script {
  std::set<std::string> failing;                   // calls refused as the layer would refuse them
  std::string throwing;                            // a call that throws instead
  std::function<void(const std::string&)> during;  // runs inside each call, the locks held

  /// Records `call`, runs `during`, then refuses or throws as scripted. Safe from any thread:
  /// an injector whose lock is broken still gets its calls recorded.
  Result<void> act(const std::string& call, std::string_view what) {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
    }
    if (during) during(call);
    if (call == throwing) throw std::bad_alloc();
    if (failing.contains(call)) return fail(fmt::format("simulating input failed: ({})", what));
    return {};
  }
  V take_calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  V calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  V calls_;
};

/// How an input call ended, without what it did: for tables of calls of every kind.
inline Result<void> outcome(const Result<Injected>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

/// Waits until `condition` holds; false if it does not within `limit`. For conditions another
/// thread makes true, such as a caller being queued on a lock.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

/// What the host holds after `calls` ("<thing> down" / "<thing> up", as the fake layers name
/// them; anything else is not a press or release), sorted.
inline V left_down(const V& calls) {
  std::map<std::string, bool> down;
  for (const std::string& call : calls) {
    if (call.ends_with(" down")) down[call.substr(0, call.size() - 5)] = true;
    if (call.ends_with(" up")) down[call.substr(0, call.size() - 3)] = false;
  }
  V held;
  for (const auto& [thing, is_down] : down) {
    if (is_down) held.push_back(thing);
  }
  return held;
}

/// The clipboard without a desktop: holds the last text set.
class MemoryClipboard final : public ClipboardLayer {
 public:
  Result<void> set_text(std::string_view utf8) override {
    text_ = utf8;
    return {};
  }
  Result<std::string> get_text() override { return text_; }

 private:
  std::string text_;
};

}  // namespace scripted_input
