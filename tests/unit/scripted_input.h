#pragma once
// What the injectors' unit tests share: a script that a fake input layer follows (calls it
// records, calls it refuses or throws on, a hook that runs inside each call), a gate a call can
// be held at, a wait on a condition with a deadline, the host as the calls leave it, and a
// clipboard without a desktop.

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "injector/clipboard_layer.h"
#include "injector/injector.h"
#include "injector/input_device.h"
#include "injector/layout_box.h"
#include "injector/scroll_axis.h"
#include "support/error.h"

namespace scripted_input {

using V = std::vector<std::string>;

struct Script {
  std::set<std::string> failing;                   // calls refused as the layer would refuse them
  std::string throwing;                            // a call that throws instead
  std::function<void(const std::string&)> during;  // runs inside each call, on the caller's thread

  /// Records `call`, runs `during`, then refuses or throws as scripted. Safe from any thread: the
  /// device's calls are recorded on the desktop loop while the test reads them on its own.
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
inline Result<void> outcome(const Result<void>& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

/// Waits until `condition` holds; false if it does not within `limit`. For conditions another
/// thread makes true, such as a call reaching the device on the desktop loop.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

/// Holds whoever calls block() until open(): a device call that stops answering, as a desktop
/// that hangs does. reached() tells the test that a call is held there.
class Latch {
 public:
  void block() {
    std::unique_lock lock(mutex_);
    ++reached_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  /// Waits until `count` calls have reached block(); false if they do not within `limit`.
  bool reached(int count = 1, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return reached_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int reached_ = 0;
  bool open_ = false;
};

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

/// An input device that follows a script, under the held-input core.
/// What ScriptedDevice is told beyond the calls it records and refuses.
struct DeviceScript : Script {
  LayoutBox box{0, 0, 2000, 1000};
  std::deque<std::chrono::milliseconds> busy;      // waits type_character asks for before typing
  std::deque<std::chrono::milliseconds> end_left;  // what end_text(false) says is left, then zero
  bool record_endings = false;                     // record end_text and settle as calls too
  std::chrono::milliseconds key_delay{0};          // the device's key delay
};

inline std::string usage_name(std::uint32_t usage) {
  if (usage >= 0x04 && usage <= 0x1D) return std::string(1, char('a' + usage - 0x04));
  return fmt::format("{:#x}", usage);
}

inline std::string character_name(char32_t c) {
  if (c < 0x80) return std::string(1, char(c));
  return fmt::format("U+{:04X}", std::uint32_t{c});
}

/// Names its calls "box", "move 1000 500", "button Left down", "notch v +", "key Shift down"
/// (modifiers), "key a down" (usages), "type a". "before key" and "check text" are never
/// recorded but can be refused.
class ScriptedDevice final : public InputDevice {
 public:
  explicit ScriptedDevice(std::shared_ptr<DeviceScript> script) : script_(std::move(script)) {}

  [[nodiscard]] KeyMode key_mode() const noexcept override { return KeyMode::Us; }
  // Usages from 0x04 to the modifiers, but 0x66, have a key.
  [[nodiscard]] bool has_key(std::uint32_t usage) const noexcept override {
    return usage >= 0x04 && usage <= 0xE7 && usage != 0x66;
  }
  [[nodiscard]] std::string text_failure(std::size_t index, std::size_t count) const override {
    return fmt::format("text failed at {} of {}", index, count);
  }
  [[nodiscard]] std::chrono::milliseconds key_delay() const noexcept override {
    return script_->key_delay;
  }
  Result<LayoutBox> layout_box() override {
    if (auto r = act("box", "no output"); !r) return fail(r.error());
    return script_->box;
  }
  Result<void> move_to(unsigned x, unsigned y, const LayoutBox&) override {
    return act(fmt::format("move {} {}", x, y), "move");
  }
  Result<void> button(PointerButton button, bool down) override {
    return act(fmt::format("button {} {}", to_string(button), down ? "down" : "up"), "button");
  }
  Result<void> notch(ScrollAxis axis, bool positive) override {
    return act(
        fmt::format("notch {} {}", axis == ScrollAxis::Vertical ? "v" : "h", positive ? "+" : "-"),
        "notch");
  }
  Result<void> modifier(std::size_t index, bool down) override {
    static const char* const names[] = {"Shift", "Ctrl", "Alt", "Meta"};
    return act(fmt::format("key {} {}", names[index], down ? "down" : "up"), "key");
  }
  Result<void> key(std::uint32_t usage, bool down) override {
    return act(fmt::format("key {} {}", usage_name(usage), down ? "down" : "up"), "key");
  }
  Result<void> before_key() override { return refusable("before key"); }
  Result<void> check_text(std::u32string_view) override { return refusable("check text"); }
  Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) override {
    if (!script_->busy.empty()) {
      const std::chrono::milliseconds wait = script_->busy.front();
      script_->busy.pop_front();
      if (auto r = act("busy " + character_name(rest.front()), "busy"); !r) return fail(r.error());
      return wait;
    }
    if (auto r = act("type " + character_name(rest.front()), "type"); !r) return fail(r.error());
    return std::nullopt;
  }
  Result<std::chrono::milliseconds> end_text(bool now) override {
    if (script_->record_endings) {
      if (auto r = act(now ? "end all" : "end", "end"); !r) return fail(r.error());
    }
    if (now || script_->end_left.empty()) return std::chrono::milliseconds{0};
    const std::chrono::milliseconds left = script_->end_left.front();
    script_->end_left.pop_front();
    return left;
  }
  void settle() override {
    if (script_->record_endings) (void)act("settle", "settle");
  }

 private:
  Result<void> act(const std::string& call, std::string_view what) {
    return script_->act(call, what);
  }
  Result<void> refusable(const std::string& call) {
    if (script_->failing.contains(call)) return fail("simulating input failed: (refused)");
    return {};
  }
  std::shared_ptr<DeviceScript> script_;
};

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
