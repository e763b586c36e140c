#include "desktop_injector/desktop_injector.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "desktop_injector/evdev_keycodes.h"
#include "desktop_injector/release_only_input.h"
#include "injector/held_input.h"
#include "injector/hid_to_evdev.h"
#include "support/logging.h"

using logging::Level;

namespace {

constexpr int button_number(PointerButton button) {
  switch (button) {
    case PointerButton::Left:
      return 1;
    case PointerButton::Middle:
      return 2;
    case PointerButton::Right:
      return 3;
  }
  return 1;
}

// The keys of held_input::kModifierFlags, in that order.
constexpr std::uint32_t kModifierKeysyms[held_input::kModifierCount] = {
    0xFFE1,  // Shift_L
    0xFFE3,  // Control_L
    0xFFE9,  // Alt_L
    0xFFEB,  // Super_L
};

// Clamped before scaling (a NaN stays NaN), scaled in 32-bit floats, then truncated toward zero
// with NaN giving 0 and anything from 2^31 up giving INT_MAX. 1.0 maps to the extent itself.
int to_pixel(float fraction, unsigned extent) {
  const float clamped = std::clamp(fraction, 0.0f, 1.0f);
  const float product = clamped * static_cast<float>(extent);
  if (std::isnan(product)) return 0;
  if (product >= 2147483648.0f) return INT_MAX;
  return static_cast<int>(product);
}

int take_notches(float& accum, float delta) {
  return held_input::take_notches(accum, delta, DesktopInjector::kMaxNotchesPerEvent);
}

// X keycodes of a server with evdev keycodes are the Linux key codes moved up by 8, the lowest
// keycode the core protocol allows.
constexpr int kEvdevKeycodeOffset = 8;

// The physical mode presses key positions, which only an evdev-numbered server has where the
// position table puts them. Elsewhere the default mode is kept, and said so.
KeyMode mode_in_force(KeyMode asked) {
  if (asked != KeyMode::Physical) return asked;
  auto name = x11_keycodes_name();
  if (name && names_evdev_keycodes(*name)) return KeyMode::Physical;
  logging::emit(Level::Warn, targets::desktop_injector,
                "physical keys need evdev keycodes \u2014 keeping the default key mode",
                {{"keycodes", logging::Display{name ? *name : name.error().message}},
                 {"keys", logging::Display{to_string(KeyMode::Us)}}});
  return KeyMode::Us;
}

// The physical mode sends every usage with a key position by that position, but the keypad's,
// whose digits and signs stay those of the default mode.
bool by_position(KeyMode mode, std::uint32_t hid_usage) {
  return mode == KeyMode::Physical && !is_keypad_usage(hid_usage);
}

Error no_key(std::uint32_t hid_usage) {
  return Error{"you tried to simulate invalid input: (the HID usage has no key)"}.context(
      held_input::key_failed_message(hid_usage));
}

using held_input::FirstFailure;
using held_input::HeldModifiers;
using held_input::key_failed_message;
using held_input::send_tracked;

}  // namespace

Result<std::shared_ptr<Injector>> make_desktop_injector(KeyMode mode) {
  auto layer = open_xdo_input();
  if (!layer) {
    return fail(std::move(layer).error().context(
        fmt::format("failed to initialise {} (is the display available?)", kInputLayerName)));
  }
  auto clipboard = X11Clipboard::open();
  if (!clipboard) {
    layer->reset();  // closed before the failure is reported; no key is held yet
    return fail(std::move(clipboard).error().context("failed to initialise clipboard"));
  }
  return std::shared_ptr<Injector>(std::make_shared<DesktopInjector>(
      std::move(*layer), std::make_unique<X11Clipboard>(std::move(*clipboard)),
      mode_in_force(mode)));
}

DesktopInjector::DesktopInjector(std::unique_ptr<InputLayer> input_layer,
                                 std::unique_ptr<ClipboardLayer> clipboard, KeyMode mode)
    : key_mode_(mode),
      clipboard_("clipboard", std::move(clipboard)),
      input_layer_("input_layer", std::move(input_layer)) {
  logging::emit(Level::Info, targets::desktop_injector,
                "DesktopInjector ready \u2014 real OS input injection active");
}

Result<void> DesktopInjector::move_locked(InputLayer& layer, float x, float y) {
  auto size = layer.main_display_size();
  if (!size) return fail(std::move(size).error().context("main_display failed"));
  auto moved = layer.move_to(to_pixel(x, size->width), to_pixel(y, size->height));
  if (!moved) return fail(std::move(moved).error().context("move_mouse failed"));
  return {};
}

Result<void> DesktopInjector::button_locked(InputLayer& layer, PointerButton button, bool down,
                                            float x, float y) {
  auto size = layer.main_display_size();
  if (size) {
    // Best effort: the button still counts.
    (void)layer.move_to(to_pixel(x, size->width), to_pixel(y, size->height));
  } else if (down) {
    return fail(std::move(size).error().context("main_display failed"));
  }
  // A release goes out even where the pointer cannot be placed (after shutdown the layer
  // refuses the size query): a button left down is worse than one let go where it was.
  auto pressed = layer.button(button_number(button), down);
  if (!pressed) return fail(std::move(pressed).error().context("button() failed"));
  return {};
}

Result<void> DesktopInjector::notches_locked(InputLayer& layer, int sx, int sy) {
  // Vertical before horizontal, each notch its own click.
  for (int i = 0; i < std::abs(sy); ++i) {
    auto clicked = layer.click(sy > 0 ? 5 : 4);
    if (!clicked) return fail(std::move(clicked).error().context("scroll Y failed"));
  }
  for (int i = 0; i < std::abs(sx); ++i) {
    auto clicked = layer.click(sx > 0 ? 7 : 6);
    if (!clicked) return fail(std::move(clicked).error().context("scroll X failed"));
  }
  return {};
}

// The size query and the move share one hold of the input layer: another page's event cannot
// come between them, and the lock is taken once per move.
Result<void> DesktopInjector::mouse_move(float x, float y) {
  return input_layer_.with([&](Layer& layer) { return move_locked(*layer, x, y); });
}

std::optional<Result<void>> DesktopInjector::try_mouse_move(float x, float y) {
  return input_layer_.try_with([&](Layer& layer) { return move_locked(*layer, x, y); });
}

Result<void> DesktopInjector::button_tracked(InputLayer& layer, PointerButton button, bool down,
                                             float x, float y) {
  return send_tracked(pressed_buttons_, button, down,
                      [&] { return button_locked(layer, button, down, x, y); });
}

Result<void> DesktopInjector::mouse_button(PointerButton button, bool down, float x, float y) {
  return input_layer_.with(
      [&](Layer& layer) { return button_tracked(*layer, button, down, x, y); });
}

std::optional<Result<void>> DesktopInjector::try_mouse_button(PointerButton button, bool down,
                                                              float x, float y) {
  return input_layer_.try_with(
      [&](Layer& layer) { return button_tracked(*layer, button, down, x, y); });
}

Result<void> DesktopInjector::mouse_wheel(float dx, float dy, float /*x*/, float /*y*/) {
  int sx = 0;
  int sy = 0;
  auto taken = wheel_accum_.with([&](WheelAccum& accum) {
    sx = take_notches(accum.horizontal, dx);
    sy = take_notches(accum.vertical, dy);
  });
  if (!taken) return taken;
  if (sx == 0 && sy == 0) return {};
  return input_layer_.with([&](Layer& layer) { return notches_locked(*layer, sx, sy); });
}

// The notches are taken from the accumulator only once the input layer is held and they are few,
// so a wheel event that is not attempted leaves no trace.
std::optional<Result<void>> DesktopInjector::try_mouse_wheel(float dx, float dy, float /*x*/,
                                                             float /*y*/) {
  std::optional<Result<void>> outcome;
  (void)input_layer_.try_with([&](Layer& layer) {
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
    if (!taken || !few) return;
    outcome = sx == 0 && sy == 0 ? Result<void>{} : notches_locked(*layer, sx, sy);
  });
  return outcome;
}

Result<void> DesktopInjector::modifiers_locked(HeldModifiers& held, InputLayer& layer,
                                               KeyMods wanted, bool try_all) {
  return held_input::sync_modifiers(held, wanted, try_all, [&](std::size_t index, bool down) {
    return layer.key(KeyTarget::keysym(kModifierKeysyms[index]), down);
  });
}

Result<void> DesktopInjector::usage_locked(InputLayer& layer, std::uint32_t hid_usage,
                                           bool down) const {
  if (by_position(key_mode_, hid_usage)) {
    const auto position = hid_usage_to_key_position(hid_usage);
    if (!position) return fail(no_key(hid_usage));
    auto sent = layer.key_code(static_cast<int>(*position) + kEvdevKeycodeOffset, down);
    if (!sent) return fail(std::move(sent).error().context(key_failed_message(hid_usage)));
    return {};
  }
  const auto target = hid_usage_to_key(hid_usage);
  if (!target) return fail(no_key(hid_usage));
  auto sent = layer.key(*target, down);
  if (!sent) return fail(std::move(sent).error().context(key_failed_message(hid_usage)));
  return {};
}

// The modifiers and the key are sent under one hold of both locks: another page's key event,
// with modifiers of its own, cannot come between this key and the modifiers it asked for.
Result<void> DesktopInjector::key(std::uint32_t hid_usage, bool down, KeyMods mods) {
  // Translated before anything is sent: a usage without a key must not leave modifiers
  // pressed behind a failed event.
  const bool has_key = by_position(key_mode_, hid_usage)
                           ? hid_usage_to_key_position(hid_usage).has_value()
                           : hid_usage_to_key(hid_usage).has_value();
  if (!has_key) return fail(no_key(hid_usage));
  return pressed_mods_.with([&](HeldModifiers& held) {
    return input_layer_.with([&](Layer& layer) {
      return send_tracked(pressed_keys_, hid_usage, down, [&]() -> Result<void> {
        if (auto applied = modifiers_locked(held, *layer, mods, false); !applied) return applied;
        return usage_locked(*layer, hid_usage, down);
      });
    });
  });
}

// The lift and the restore go out under the same hold as the character: another page's key,
// which may come between two characters, meets the modifiers as the records say they are.
Result<std::optional<std::chrono::milliseconds>> DesktopInjector::character_locked(
    HeldModifiers& held, InputLayer& layer, char32_t c) {
  const KeyMods page_mods = held.down;
  // Modifier keys a page holds as keys go up and down again the way the key mode sent them (a
  // right Alt held by position is the key at that position, not Alt_L).
  std::vector<std::uint32_t> held_keys;
  FirstFailure lifted;
  lifted.note(pressed_keys_.with([&](std::unordered_set<std::uint32_t>& keys) {
    for (const std::uint32_t usage : keys) {
      if (usage >= 0xE0 && usage <= 0xE7) held_keys.push_back(usage);  // the modifier keys
    }
  }));
  lifted.note(modifiers_locked(held, layer, KeyMods{}, true));
  for (const std::uint32_t usage : held_keys) lifted.note(usage_locked(layer, usage, false));
  Result<std::optional<std::chrono::milliseconds>> typed;
  if (auto ready = std::move(lifted).result(); ready) {
    typed = layer.type_character(c);
  } else {
    typed = std::unexpected(std::move(ready).error());
  }
  FirstFailure restored;
  for (const std::uint32_t usage : held_keys) restored.note(usage_locked(layer, usage, true));
  restored.note(modifiers_locked(held, layer, page_mods, true));
  if (auto back = std::move(restored).result(); !back && typed) {
    typed = std::unexpected(std::move(back).error());
  }
  return typed;
}

Result<void> DesktopInjector::type_text(std::u32string_view characters, std::stop_token stop) {
  const std::uint64_t began = interruptions_.load();
  const auto interrupted = [&] { return stop.stop_requested() || interruptions_.load() != began; };
  Result<void> outcome;
  std::size_t next = 0;
  while (next < characters.size() && !interrupted()) {
    std::optional<std::chrono::milliseconds> wait;
    outcome = pressed_mods_.with([&](HeldModifiers& held) {
      return input_layer_.with([&](Layer& layer) -> Result<void> {
        auto typed = character_locked(held, *layer, characters[next]);
        if (!typed) return fail(std::move(typed).error());
        wait = *typed;
        return {};
      });
    });
    if (!outcome) {
      outcome = fail(std::move(outcome).error().context(
          fmt::format("type_text failed at character {} of {}", next + 1, characters.size())));
      break;
    }
    if (!wait) {
      ++next;
      continue;
    }
    // Every spare keycode is still held by a recent character: wait, holding no lock, so that
    // other pages' input goes on meanwhile.
    std::mutex pause;
    std::condition_variable_any woken;
    std::unique_lock lock(pause);
    woken.wait_for(lock, stop, *wait, [] { return false; });
  }
  // The keyboard mapping is left as it was found, each binding once its hold has passed.
  for (;;) {
    std::chrono::milliseconds left{0};
    auto undone = input_layer_.with([&](Layer& layer) -> Result<void> {
      auto unbound = layer->unbind_text_keys(false);
      if (!unbound) return fail(std::move(unbound).error());
      left = *unbound;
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

// The clipboard lock is held for the whole layer call, waits for a slow owner included: clipboard
// calls of all pages are serialised, while pointer and key input never take this lock.
Result<void> DesktopInjector::clip_set_text(std::string_view text) {
  return clipboard_.with([&](Clipboard& clipboard) -> Result<void> {
    auto set = clipboard->set_text(text);
    if (!set) return fail(std::move(set).error().context("clipboard set_text failed"));
    logging::emit(Level::Debug, targets::desktop_injector, "clipboard set",
                  {{"len", std::uint64_t{text.size()}}});
    return {};
  });
}

// Every clipboard-side failure (nobody owns it, no text form, no answer, a broken connection)
// reads as the empty text; only a poisoned lock is an error.
Result<std::string> DesktopInjector::clip_get_text() {
  return clipboard_.with([](Clipboard& clipboard) -> Result<std::string> {
    auto text = clipboard->get_text();
    if (text) return text;
    logging::emit(Level::Debug, targets::desktop_injector,
                  "clipboard get_text \u2014 returning empty",
                  {{"error", logging::Display{text.error().message}}});
    return std::string{};
  });
}

Result<void> DesktopInjector::release_locked(HeldModifiers& held, InputLayer& layer) {
  FirstFailure first;
  first.note(
      held_input::release_tracked(pressed_buttons_, [&](PointerButton button) -> Result<void> {
        auto released = layer.button(button_number(button), false);
        if (!released) return fail(std::move(released).error().context("button() failed"));
        return {};
      }));
  // Only sent keys are recorded, so every recorded usage has a key in the mode, fixed for the
  // injector's life, that sent it.
  first.note(held_input::release_tracked(
      pressed_keys_, [&](std::uint32_t usage) { return usage_locked(layer, usage, false); }));
  first.note(modifiers_locked(held, layer, KeyMods{}, true));
  return std::move(first).result();
}

// One hold of pressed_mods and the input layer for everything: a press waiting for either lock
// goes out after the releases and stays on the record for the next release_all.
Result<void> DesktopInjector::release_all() {
  logging::emit(Level::Info, targets::desktop_injector,
                "release_all \u2014 clearing held buttons/keys/modifiers");
  interruptions_.fetch_add(1);
  FirstFailure first;
  bool mods_readable = false;
  first.note(pressed_mods_.with([&](HeldModifiers& held) {
    mods_readable = true;
    return input_layer_.with([&](Layer& layer) { return release_locked(held, *layer); });
  }));
  if (!mods_readable) {
    // The modifier record is lost with its lock: every modifier key may be down.
    HeldModifiers every = held_input::kEveryModifierMaybeDown;
    first.note(input_layer_.with([&](Layer& layer) { return release_locked(every, *layer); }));
  }
  first.note(wheel_accum_.with([](WheelAccum& accum) { accum = WheelAccum{}; }));
  first.note(input_layer_.with([](Layer& layer) -> Result<void> {
    auto unbound = layer->unbind_text_keys(true);
    if (!unbound) return fail(std::move(unbound).error());
    return {};
  }));
  return std::move(first).result();
}

Result<void> DesktopInjector::shutdown() {
  interruptions_.fetch_add(1);
  // Taking the lock waits out the call in progress; the calls queued behind it then meet the
  // release-only layer. A second shutdown wraps once more, which changes nothing.
  return input_layer_.with([](Layer& layer) { layer = release_only(std::move(layer)); });
}
