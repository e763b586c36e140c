#include "injector/core_injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

#include "support/logging.h"

using logging::Level;

namespace {

// After shutdown: presses, moves, notches and texts fail, releases still go out.
constexpr const char* kStoppedMessage =
    "simulating input failed: (input has stopped: the stub is shutting down)";

// Clamped before scaling (a NaN stays NaN), scaled in 32-bit floats, then truncated toward zero
// with NaN giving 0. 1.0 maps to the extent itself, which the desktop keeps on screen.
unsigned to_layout(float fraction, unsigned extent) {
  const float clamped = std::clamp(fraction, 0.0f, 1.0f);
  const float product = clamped * static_cast<float>(extent);
  if (std::isnan(product)) return 0;
  if (product >= 4294967296.0f) return UINT_MAX;
  return static_cast<unsigned>(product);
}

int take_notches(float& accum, float delta) {
  return held_input::take_notches(accum, delta, CoreInjector::kMaxNotchesPerEvent);
}

// The usages of the eight modifier keys (LeftControl .. RightGUI).
constexpr bool is_modifier_usage(std::uint32_t hid_usage) {
  return hid_usage >= 0xE0 && hid_usage <= 0xE7;
}

using held_input::FirstFailure;
using held_input::HeldModifiers;
using held_input::key_failed_message;
using held_input::send_tracked;
using Clock = std::chrono::steady_clock;

}  // namespace

CoreInjector::CoreInjector(std::unique_ptr<InputDevice> device,
                           std::unique_ptr<ClipboardLayer> clipboard)
    : clipboard_(std::move(clipboard)), device_(std::move(device)) {}

bool CoreInjector::post_to_owner(std::function<void()> work) {
  InjectorOwner* owner = owner_.load();
  if (owner == nullptr) return false;
  owner->post(std::move(work));
  return true;
}

Result<void> CoreInjector::move_to(float x, float y) {
  if (stopped_) return fail(Error{kStoppedMessage}.context("main_display failed"));
  auto box = device_->layout_box();
  if (!box) return fail(std::move(box).error().context("main_display failed"));
  auto moved = device_->move_to(to_layout(x, box->width), to_layout(y, box->height), *box);
  if (!moved) return fail(std::move(moved).error().context("move_mouse failed"));
  return {};
}

// The box is asked for every move: the desktop's monitors may have changed since the last one.
Result<void> CoreInjector::mouse_move(float x, float y) { return move_to(x, y); }

Result<void> CoreInjector::mouse_button(PointerButton button, bool down, float x, float y) {
  return send_tracked(pressed_buttons_, button, down, [&]() -> Result<void> {
    if (stopped_ && down) return fail(Error{kStoppedMessage}.context("main_display failed"));
    if (!stopped_) {
      auto box = device_->layout_box();
      if (box) {
        // Best effort: the button still counts.
        (void)device_->move_to(to_layout(x, box->width), to_layout(y, box->height), *box);
      } else if (down) {
        return fail(std::move(box).error().context("main_display failed"));
      }
    }
    // A release goes out even where the pointer cannot be placed: a button left down is worse
    // than one let go where it was.
    auto pressed = device_->button(button, down);
    if (!pressed) return fail(std::move(pressed).error().context("button() failed"));
    return {};
  });
}

Result<void> CoreInjector::notches(int sx, int sy) {
  const char* const vertical_failed = "scroll Y failed";
  const char* const horizontal_failed = "scroll X failed";
  if (stopped_) {
    return fail(Error{kStoppedMessage}.context(sy != 0 ? vertical_failed : horizontal_failed));
  }
  // Vertical before horizontal, each notch its own event.
  for (int i = 0; i < std::abs(sy); ++i) {
    auto sent = device_->notch(ScrollAxis::Vertical, sy > 0);
    if (!sent) return fail(std::move(sent).error().context(vertical_failed));
  }
  for (int i = 0; i < std::abs(sx); ++i) {
    auto sent = device_->notch(ScrollAxis::Horizontal, sx > 0);
    if (!sent) return fail(std::move(sent).error().context(horizontal_failed));
  }
  return {};
}

Result<void> CoreInjector::mouse_wheel(float dx, float dy, float /*x*/, float /*y*/) {
  const int sx = take_notches(wheel_accum_.horizontal, dx);
  const int sy = take_notches(wheel_accum_.vertical, dy);
  if (sx == 0 && sy == 0) return {};
  return notches(sx, sy);
}

// Waits in place only for a delay the owner did not wait out: between two events of one call.
template <class Send>
Result<void> CoreInjector::key_event(Send&& send) {
  const auto delay = device_->key_delay();
  if (delay.count() == 0) return send();
  std::this_thread::sleep_until(keys_open_at_);
  Result<void> sent = send();
  // A failed event may have reached the desktop all the same.
  keys_open_at_ = Clock::now() + delay;
  return sent;
}

Result<void> CoreInjector::sync_modifiers(KeyMods wanted, bool try_all) {
  return held_input::sync_modifiers(
      pressed_mods_, wanted, try_all, [&](std::size_t index, bool down) -> Result<void> {
        if (stopped_ && down) return fail(kStoppedMessage);
        return key_event([&] { return device_->modifier(index, down); });
      });
}

Result<void> CoreInjector::usage(std::uint32_t hid_usage, bool down) {
  auto sent = key_event([&] { return device_->key(hid_usage, down); });
  if (!sent) return fail(std::move(sent).error().context(key_failed_message(hid_usage)));
  return {};
}

Result<void> CoreInjector::key(std::uint32_t hid_usage, bool down, KeyMods mods) {
  // Asked before anything is sent: a usage without a key must not leave modifiers pressed
  // behind a failed event.
  if (!device_->has_key(hid_usage)) return fail(no_key_error(hid_usage));
  return send_tracked(pressed_keys_, hid_usage, down, [&]() -> Result<void> {
    if (auto ready = device_->before_key(); !ready) {
      return fail(std::move(ready).error().context(key_failed_message(hid_usage)));
    }
    if (auto applied = sync_modifiers(mods, false); !applied) return applied;
    if (stopped_ && down) {
      return fail(Error{kStoppedMessage}.context(key_failed_message(hid_usage)));
    }
    return usage(hid_usage, down);
  });
}

Result<void> CoreInjector::begin_text(std::u32string_view characters) {
  return device_->check_text(characters);
}

// The lift and the restore go out with the character: another page's key, which may come
// between two characters, meets the modifiers as the records say they are.
Result<std::optional<std::chrono::milliseconds>> CoreInjector::type_character(
    std::u32string_view rest) {
  if (stopped_) return fail(kStoppedMessage);
  const KeyMods page_mods = pressed_mods_.down;
  // Modifier keys a page holds as keys go up and down again the way the key mode sent them (a
  // right Alt held by position is the key at that position, not the left-hand Alt).
  std::vector<std::uint32_t> held_keys;
  for (const std::uint32_t held : pressed_keys_) {
    if (is_modifier_usage(held)) held_keys.push_back(held);
  }
  FirstFailure lifted;
  lifted.note(sync_modifiers(KeyMods{}, true));
  for (const std::uint32_t held : held_keys) lifted.note(usage(held, false));
  Result<std::optional<std::chrono::milliseconds>> typed;
  if (auto ready = std::move(lifted).result(); ready) {
    // A character's own events keep the shorter pause of typed text, after a page's key event
    // and after the modifiers lifted, the key delay.
    std::this_thread::sleep_until(keys_open_at_);
    typed = device_->type_character(rest);
    keys_open_at_ = Clock::now();
  } else {
    typed = std::unexpected(std::move(ready).error());
  }
  FirstFailure restored;
  for (const std::uint32_t held : held_keys) restored.note(usage(held, true));
  restored.note(sync_modifiers(page_mods, true));
  if (auto back = std::move(restored).result(); !back && typed) {
    typed = std::unexpected(std::move(back).error());
  }
  return typed;
}

Result<std::chrono::milliseconds> CoreInjector::end_text(bool now) {
  return device_->end_text(now);
}

Result<void> CoreInjector::clip_set_text(std::string_view text) {
  auto set = clipboard_->set_text(text);
  if (!set) return fail(std::move(set).error().context("clipboard set_text failed"));
  logging::emit(Level::Debug, targets::desktop_injector, "clipboard set",
                {{"len", std::uint64_t{text.size()}}});
  return {};
}

// Nobody owns it, no text form, no answer, a broken connection: all read as the empty text.
Result<std::string> CoreInjector::clip_get_text() {
  auto text = clipboard_->get_text();
  if (text) return text;
  logging::emit(Level::Debug, targets::desktop_injector,
                "clipboard get_text \u2014 returning empty",
                {{"error", logging::Display{text.error().message}}});
  return std::string{};
}

Result<void> CoreInjector::release_held() {
  FirstFailure first;
  first.note(
      held_input::release_tracked(pressed_buttons_, [&](PointerButton button) -> Result<void> {
        auto released = device_->button(button, false);
        if (!released) return fail(std::move(released).error().context("button() failed"));
        return {};
      }));
  // Only sent keys are recorded, so every recorded usage has a key in the device's key mode.
  first.note(held_input::release_tracked(pressed_keys_,
                                         [&](std::uint32_t held) { return usage(held, false); }));
  first.note(sync_modifiers(KeyMods{}, true));
  return std::move(first).result();
}

Result<void> CoreInjector::release_all() {
  logging::emit(Level::Info, targets::desktop_injector,
                "release_all \u2014 clearing held buttons/keys/modifiers");
  ++interruptions_;
  FirstFailure first;
  first.note(release_held());
  wheel_accum_ = WheelAccum{};
  auto ended = device_->end_text(true);
  if (!ended) first.note(fail(std::move(ended).error()));
  // Done only once the desktop has applied the releases: the process may end right after
  // (Ctrl-C). A device that cannot tell in time is not a failed release.
  device_->settle();
  return std::move(first).result();
}

Result<void> CoreInjector::shutdown() {
  ++interruptions_;
  stopped_ = true;
  return {};
}
