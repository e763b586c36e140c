#include "injector/core_injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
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

Error no_key(std::uint32_t hid_usage) {
  return Error{"you tried to simulate invalid input: (the HID usage has no key)"}.context(
      held_input::key_failed_message(hid_usage));
}

using held_input::FirstFailure;
using held_input::HeldModifiers;
using held_input::key_failed_message;
using held_input::send_tracked;
using Clock = std::chrono::steady_clock;

// What a call that may not wait returns when it would have to.
constexpr Injected kNotMade{.made = false};

// Runs f with the guard's lock: waiting for it when the call may wait, else only if it is free
// at once (nullopt when it is not, or when it is marked poisoned; the waiting call reports that).
template <class T, class F>
auto hold(Guarded<T>& guarded, Waiting waiting, F&& f)
    -> decltype(guarded.try_with(std::forward<F>(f))) {
  if (waiting == Waiting::No) return guarded.try_with(std::forward<F>(f));
  return guarded.with(std::forward<F>(f));
}

// A call that sent no key event.
Result<Injected> made(Result<void> outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  return Injected{};
}

}  // namespace

CoreInjector::CoreInjector(std::unique_ptr<InputDevice> device,
                           std::unique_ptr<ClipboardLayer> clipboard)
    : device_view_(*device),
      clipboard_("clipboard", std::move(clipboard)),
      input_layer_("input_layer", Input{std::move(device)}) {}

Result<void> CoreInjector::move_locked(Input& input, float x, float y) {
  if (input.stopped) return fail(Error{kStoppedMessage}.context("main_display failed"));
  auto box = input.device->layout_box();
  if (!box) return fail(std::move(box).error().context("main_display failed"));
  auto moved = input.device->move_to(to_layout(x, box->width), to_layout(y, box->height), *box);
  if (!moved) return fail(std::move(moved).error().context("move_mouse failed"));
  return {};
}

// The box query and the move share one hold of the input layer: another page's event cannot
// come between them, and the lock is taken once per move.
Result<Injected> CoreInjector::mouse_move(float x, float y, Waiting waiting) {
  if (waiting == Waiting::No && device_view_.pointer_waits()) return kNotMade;
  auto moved = hold(input_layer_, waiting, [&](Input& input) { return move_locked(input, x, y); });
  if (!moved) return kNotMade;
  return made(std::move(*moved));
}

Result<void> CoreInjector::button_tracked(Input& input, PointerButton button, bool down, float x,
                                          float y) {
  return send_tracked(pressed_buttons_, button, down, [&]() -> Result<void> {
    if (input.stopped && down) return fail(Error{kStoppedMessage}.context("main_display failed"));
    if (!input.stopped) {
      auto box = input.device->layout_box();
      if (box) {
        // Best effort: the button still counts.
        (void)input.device->move_to(to_layout(x, box->width), to_layout(y, box->height), *box);
      } else if (down) {
        return fail(std::move(box).error().context("main_display failed"));
      }
    }
    // A release goes out even where the pointer cannot be placed: a button left down is worse
    // than one let go where it was.
    auto pressed = input.device->button(button, down);
    if (!pressed) return fail(std::move(pressed).error().context("button() failed"));
    return {};
  });
}

Result<Injected> CoreInjector::mouse_button(PointerButton button, bool down, float x, float y,
                                            Waiting waiting) {
  if (waiting == Waiting::No && device_view_.pointer_waits()) return kNotMade;
  auto sent = hold(input_layer_, waiting,
                   [&](Input& input) { return button_tracked(input, button, down, x, y); });
  if (!sent) return kNotMade;
  return made(std::move(*sent));
}

Result<void> CoreInjector::notches_locked(Input& input, int sx, int sy) {
  const char* const vertical_failed = "scroll Y failed";
  const char* const horizontal_failed = "scroll X failed";
  if (input.stopped) {
    return fail(Error{kStoppedMessage}.context(sy != 0 ? vertical_failed : horizontal_failed));
  }
  // Vertical before horizontal, each notch its own event.
  for (int i = 0; i < std::abs(sy); ++i) {
    auto sent = input.device->notch(ScrollAxis::Vertical, sy > 0);
    if (!sent) return fail(std::move(sent).error().context(vertical_failed));
  }
  for (int i = 0; i < std::abs(sx); ++i) {
    auto sent = input.device->notch(ScrollAxis::Horizontal, sx > 0);
    if (!sent) return fail(std::move(sent).error().context(horizontal_failed));
  }
  return {};
}

Result<Injected> CoreInjector::mouse_wheel(float dx, float dy, float /*x*/, float /*y*/,
                                           Waiting waiting) {
  if (waiting == Waiting::No && device_view_.pointer_waits()) return kNotMade;
  if (waiting == Waiting::Allowed) {
    int sx = 0;
    int sy = 0;
    auto taken = wheel_accum_.with([&](WheelAccum& accum) {
      sx = take_notches(accum.horizontal, dx);
      sy = take_notches(accum.vertical, dy);
    });
    if (!taken) return fail(std::move(taken).error());
    if (sx == 0 && sy == 0) return Injected{};
    return made(input_layer_.with([&](Input& input) { return notches_locked(input, sx, sy); }));
  }
  // The notches are taken from the accumulator only once the input layer is held and they are
  // few, so a wheel event that is not made leaves no trace.
  std::optional<Result<void>> outcome;
  (void)input_layer_.try_with([&](Input& input) {
    int sx = 0;
    int sy = 0;
    bool few = false;
    auto taken = wheel_accum_.with([&](WheelAccum& accum) {
      WheelAccum after = accum;
      sx = take_notches(after.horizontal, dx);
      sy = take_notches(after.vertical, dy);
      few = std::abs(sx) + std::abs(sy) <= kMaxInlineNotches;
      if (few) accum = after;
    });
    if (!taken) {
      outcome = std::move(taken);
    } else if (few) {
      outcome = sx == 0 && sy == 0 ? Result<void>{} : notches_locked(input, sx, sy);
    }
  });
  if (!outcome) return kNotMade;
  return made(std::move(*outcome));
}

template <class Send>
Result<void> CoreInjector::key_event(Input& input, Send&& send) {
  const auto delay = input.device->key_delay();
  if (delay.count() == 0) return send();
  std::this_thread::sleep_until(input.keys_open_at);
  Result<void> sent = send();
  // A failed event may have reached the desktop all the same.
  input.keys_open_at = Clock::now() + delay;
  return sent;
}

Result<void> CoreInjector::modifiers_locked(HeldModifiers& held, Input& input, KeyMods wanted,
                                            bool try_all) {
  return held_input::sync_modifiers(
      held, wanted, try_all, [&](std::size_t index, bool down) -> Result<void> {
        if (input.stopped && down) return fail(kStoppedMessage);
        return key_event(input, [&] { return input.device->modifier(index, down); });
      });
}

Result<void> CoreInjector::usage_locked(Input& input, std::uint32_t hid_usage, bool down) {
  auto sent = key_event(input, [&] { return input.device->key(hid_usage, down); });
  if (!sent) return fail(std::move(sent).error().context(key_failed_message(hid_usage)));
  return {};
}

Result<void> CoreInjector::key_locked(HeldModifiers& held, Input& input, std::uint32_t hid_usage,
                                      bool down, KeyMods mods) {
  return send_tracked(pressed_keys_, hid_usage, down, [&]() -> Result<void> {
    if (auto ready = input.device->before_key(); !ready) {
      return fail(std::move(ready).error().context(key_failed_message(hid_usage)));
    }
    if (auto applied = modifiers_locked(held, input, mods, false); !applied) return applied;
    if (input.stopped && down) {
      return fail(Error{kStoppedMessage}.context(key_failed_message(hid_usage)));
    }
    return usage_locked(input, hid_usage, down);
  });
}

// The modifiers and the key are sent under one hold of both locks: another page's key event,
// with modifiers of its own, cannot come between this key and the modifiers it asked for. A
// call that may wait and finds the key delay of an earlier event still running waits for it
// with no lock held, so that pointer input goes on meanwhile.
Result<Injected> CoreInjector::key(std::uint32_t hid_usage, bool down, KeyMods mods,
                                   Waiting waiting) {
  // Asked before anything is sent: a usage without a key must not leave modifiers pressed
  // behind a failed event.
  if (!device_view_.has_key(hid_usage)) return fail(no_key(hid_usage));
  bool queued = false;  // counted among the input layer's key waiters
  for (;;) {
    Clock::time_point open_at{};
    auto outcome = hold(pressed_mods_, waiting, [&](HeldModifiers& held) -> Result<Injected> {
      auto sent = hold(input_layer_, waiting, [&](Input& input) -> Result<Injected> {
        if (queued) {
          --input.key_waiters;
          queued = false;
        }
        const bool open = Clock::now() >= input.keys_open_at;
        if (waiting == Waiting::No) {
          // One event at most, on its own: modifier changes would need the delay between them.
          if (!open || input.key_waiters > 0 || held_input::modifier_events(held, mods) > 0 ||
              input.device->key_waits(hid_usage, down)) {
            return kNotMade;
          }
        } else if (!open) {
          ++input.key_waiters;
          queued = true;
          open_at = input.keys_open_at;
          return kNotMade;
        }
        if (auto keyed = key_locked(held, input, hid_usage, down, mods); !keyed) {
          return fail(std::move(keyed).error());
        }
        return Injected{.made = true, .settled = input.keys_open_at};
      });
      if (!sent) return kNotMade;
      return std::move(*sent);
    });
    if (!outcome) return kNotMade;
    if (!*outcome || (*outcome)->made || waiting == Waiting::No) return std::move(*outcome);
    if (!queued) return std::move(*outcome);
    std::this_thread::sleep_until(open_at);
  }
}

// The lift and the restore go out under the same hold as the character: another page's key,
// which may come between two characters, meets the modifiers as the records say they are.
Result<std::optional<std::chrono::milliseconds>> CoreInjector::character_locked(
    HeldModifiers& held, Input& input, std::u32string_view rest) {
  if (input.stopped) return fail(kStoppedMessage);
  const KeyMods page_mods = held.down;
  // Modifier keys a page holds as keys go up and down again the way the key mode sent them (a
  // right Alt held by position is the key at that position, not the left-hand Alt).
  std::vector<std::uint32_t> held_keys;
  FirstFailure lifted;
  lifted.note(pressed_keys_.with([&](std::unordered_set<std::uint32_t>& keys) {
    for (const std::uint32_t usage : keys) {
      if (is_modifier_usage(usage)) held_keys.push_back(usage);
    }
  }));
  lifted.note(modifiers_locked(held, input, KeyMods{}, true));
  for (const std::uint32_t usage : held_keys) lifted.note(usage_locked(input, usage, false));
  Result<std::optional<std::chrono::milliseconds>> typed;
  if (auto ready = std::move(lifted).result(); ready) {
    // A character's own events keep the shorter pause of typed text, after a page's key event
    // and after the modifiers lifted, the key delay.
    std::this_thread::sleep_until(input.keys_open_at);
    typed = input.device->type_character(rest);
    input.keys_open_at = Clock::now();
  } else {
    typed = std::unexpected(std::move(ready).error());
  }
  FirstFailure restored;
  for (const std::uint32_t usage : held_keys) restored.note(usage_locked(input, usage, true));
  restored.note(modifiers_locked(held, input, page_mods, true));
  if (auto back = std::move(restored).result(); !back && typed) {
    typed = std::unexpected(std::move(back).error());
  }
  return typed;
}

// Each character is its own critical section: a page's key may come between two characters, and
// finds the modifiers it asks for as always.
Result<void> CoreInjector::type_text(std::u32string_view characters, std::stop_token stop) {
  const std::uint64_t began = interruptions_.load();
  const auto interrupted = [&] { return stop.stop_requested() || interruptions_.load() != began; };
  Result<void> outcome =
      input_layer_.with([&](Input& input) { return input.device->check_text(characters); });
  std::size_t next = 0;
  while (outcome && next < characters.size() && !interrupted()) {
    std::optional<std::chrono::milliseconds> wait;
    outcome = pressed_mods_.with([&](HeldModifiers& held) {
      return input_layer_.with([&](Input& input) -> Result<void> {
        auto typed = character_locked(held, input, characters.substr(next));
        if (!typed) return fail(std::move(typed).error());
        wait = *typed;
        return {};
      });
    });
    if (!outcome) {
      outcome = fail(
          std::move(outcome).error().context(device_view_.text_failure(next, characters.size())));
      break;
    }
    if (!wait) {
      ++next;
      const auto after = device_view_.text_pause();
      if (after.count() == 0 || next == characters.size()) continue;
      wait = after;
    }
    // The device's pause after a character, or it has nothing free for this character yet: wait,
    // holding no lock, so that other pages' input goes on meanwhile.
    std::mutex pause;
    std::condition_variable_any woken;
    std::unique_lock lock(pause);
    woken.wait_for(lock, stop, *wait, [] { return false; });
  }
  // What typing changed is undone even after a failure or a stop, each part once it may be.
  for (;;) {
    std::chrono::milliseconds left{0};
    auto undone = input_layer_.with([&](Input& input) -> Result<void> {
      auto ended = input.device->end_text(false);
      if (!ended) return fail(std::move(ended).error());
      left = *ended;
      return {};
    });
    if (!undone) {
      if (outcome) outcome = std::move(undone);
      break;
    }
    if (left.count() == 0) break;
    std::this_thread::sleep_for(left);
  }
  return outcome;
}

// Clipboard calls of all pages are serialised, while pointer and key input never take this lock.
Result<void> CoreInjector::clip_set_text(std::string_view text) {
  return clipboard_.with([&](Clipboard& clipboard) -> Result<void> {
    auto set = clipboard->set_text(text);
    if (!set) return fail(std::move(set).error().context("clipboard set_text failed"));
    logging::emit(Level::Debug, targets::desktop_injector, "clipboard set",
                  {{"len", std::uint64_t{text.size()}}});
    return {};
  });
}

// Nobody owns it, no text form, no answer, a broken connection: all read as the empty text.
Result<std::string> CoreInjector::clip_get_text() {
  return clipboard_.with([](Clipboard& clipboard) -> Result<std::string> {
    auto text = clipboard->get_text();
    if (text) return text;
    logging::emit(Level::Debug, targets::desktop_injector,
                  "clipboard get_text \u2014 returning empty",
                  {{"error", logging::Display{text.error().message}}});
    return std::string{};
  });
}

Result<void> CoreInjector::release_locked(HeldModifiers& held, Input& input) {
  FirstFailure first;
  first.note(
      held_input::release_tracked(pressed_buttons_, [&](PointerButton button) -> Result<void> {
        auto released = input.device->button(button, false);
        if (!released) return fail(std::move(released).error().context("button() failed"));
        return {};
      }));
  // Only sent keys are recorded, so every recorded usage has a key in the device's key mode.
  first.note(held_input::release_tracked(
      pressed_keys_, [&](std::uint32_t usage) { return usage_locked(input, usage, false); }));
  first.note(modifiers_locked(held, input, KeyMods{}, true));
  return std::move(first).result();
}

// One hold of pressed_mods and the input layer for everything: a press waiting for either lock
// goes out after the releases and stays on the record for the next release_all.
Result<void> CoreInjector::release_all() {
  logging::emit(Level::Info, targets::desktop_injector,
                "release_all \u2014 clearing held buttons/keys/modifiers");
  interruptions_.fetch_add(1);
  FirstFailure first;
  bool mods_readable = false;
  first.note(pressed_mods_.with([&](HeldModifiers& held) {
    mods_readable = true;
    return input_layer_.with([&](Input& input) { return release_locked(held, input); });
  }));
  if (!mods_readable) {
    // The modifier record is lost with its lock: every modifier key may be down.
    HeldModifiers every = held_input::kEveryModifierMaybeDown;
    first.note(input_layer_.with([&](Input& input) { return release_locked(every, input); }));
  }
  first.note(wheel_accum_.with([](WheelAccum& accum) { accum = WheelAccum{}; }));
  first.note(input_layer_.with([](Input& input) -> Result<void> {
    auto ended = input.device->end_text(true);
    if (!ended) return fail(std::move(ended).error());
    return {};
  }));
  // Done only once the desktop has applied the releases: the process may end right after
  // (Ctrl-C). A device that cannot tell in time is not a failed release.
  (void)input_layer_.with([](Input& input) { input.device->settle(); });
  return std::move(first).result();
}

Result<void> CoreInjector::shutdown() {
  interruptions_.fetch_add(1);
  // Taking the lock waits out the call in progress; the calls queued behind it then see the mark.
  return input_layer_.with([](Input& input) { input.stopped = true; });
}
