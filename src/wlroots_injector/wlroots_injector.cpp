#include "wlroots_injector/wlroots_injector.h"

#include <fmt/format.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "desktop_injector/held_input.h"
#include "injector/hid_to_evdev.h"
#include "support/logging.h"
#include "wlroots_injector/wlroots_input.h"

using logging::Level;

namespace {

// After shutdown: presses and moves fail, releases still go out.
constexpr const char* kStoppedMessage =
    "simulating input failed: (input has stopped: the stub is shutting down)";

constexpr std::uint32_t button_code(PointerButton button) {
  switch (button) {
    case PointerButton::Left:
      return BTN_LEFT;
    case PointerButton::Middle:
      return BTN_MIDDLE;
    case PointerButton::Right:
      return BTN_RIGHT;
  }
  return BTN_LEFT;
}

// The keys of held_input::kModifierFlags, in that order.
constexpr std::uint32_t kModifierKeys[held_input::kModifierCount] = {KEY_LEFTSHIFT, KEY_LEFTCTRL,
                                                                     KEY_LEFTALT, KEY_LEFTMETA};

// Clamped before scaling (a NaN stays NaN), scaled in 32-bit floats, then truncated toward zero
// with NaN giving 0. 1.0 maps to the extent itself, which the compositor keeps on an output.
unsigned to_layout(float fraction, unsigned extent) {
  const float clamped = std::clamp(fraction, 0.0f, 1.0f);
  const float product = clamped * static_cast<float>(extent);
  if (std::isnan(product)) return 0;
  if (product >= 4294967296.0f) return UINT_MAX;
  return static_cast<unsigned>(product);
}

int take_notches(float& accum, float delta) {
  return held_input::take_notches(accum, delta, WlrootsInjector::kMaxNotchesPerEvent);
}

using held_input::FirstFailure;
using held_input::HeldModifiers;
using held_input::key_failed_message;
using held_input::send_tracked;

}  // namespace

Result<std::shared_ptr<Injector>> make_wlroots_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard,
    KeyMode /*mode*/) {
  auto input = WlrootsInput::open(connection);
  if (!input) return fail(std::move(input).error().context("failed to initialise wlroots_input"));
  auto injector =
      std::make_shared<WlrootsInjector>(std::move(*input), std::move(clipboard), connection);
  connection->start();
  return std::shared_ptr<Injector>(std::move(injector));
}

WlrootsInjector::WlrootsInjector(std::unique_ptr<WlrootsDevice> device,
                                 std::unique_ptr<ClipboardLayer> clipboard,
                                 std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)),
      clipboard_("clipboard", std::move(clipboard)),
      input_layer_("input_layer", std::move(device)) {
  logging::emit(Level::Info, targets::wlroots_injector,
                "WlrootsInjector ready \u2014 real OS input injection active (Wayland, wlroots)");
}

WlrootsInjector::~WlrootsInjector() {
  if (connection_) connection_->stop();
}

Result<void> WlrootsInjector::shutdown() {
  // Taking the lock waits out the call in progress; the calls queued behind it then see the mark.
  return input_layer_.with([this](Layer&) { stopped_ = true; });
}

Result<void> WlrootsInjector::move_locked(WlrootsDevice& device, float x, float y) const {
  if (stopped_) return fail(Error{kStoppedMessage}.context("main_display failed"));
  auto box = device.layout_box();
  if (!box) return fail(std::move(box).error().context("main_display failed"));
  auto moved = device.move_to(to_layout(x, box->width), to_layout(y, box->height), *box);
  if (!moved) return fail(std::move(moved).error().context("move_mouse failed"));
  return {};
}

// The box query and the move share one hold of the input layer: another page's event cannot
// come between them.
Result<void> WlrootsInjector::mouse_move(float x, float y) {
  return input_layer_.with([&](Layer& layer) { return move_locked(*layer, x, y); });
}

Result<void> WlrootsInjector::button_tracked(WlrootsDevice& device, PointerButton button, bool down,
                                             float x, float y) {
  return send_tracked(pressed_buttons_, button, down, [&]() -> Result<void> {
    if (stopped_ && down) return fail(Error{kStoppedMessage}.context("button() failed"));
    if (!stopped_) {
      auto box = device.layout_box();
      if (box) {
        // Best effort: the button still counts.
        (void)device.move_to(to_layout(x, box->width), to_layout(y, box->height), *box);
      } else if (down) {
        return fail(std::move(box).error().context("main_display failed"));
      }
    }
    // A release goes out even where the pointer cannot be placed: a button left down is worse
    // than one let go where it was.
    auto pressed = device.button(button_code(button), down);
    if (!pressed) return fail(std::move(pressed).error().context("button() failed"));
    return {};
  });
}

Result<void> WlrootsInjector::mouse_button(PointerButton button, bool down, float x, float y) {
  return input_layer_.with(
      [&](Layer& layer) { return button_tracked(*layer, button, down, x, y); });
}

Result<void> WlrootsInjector::mouse_wheel(float dx, float dy, float /*x*/, float /*y*/) {
  int sx = 0;
  int sy = 0;
  auto taken = wheel_accum_.with([&](WaylandWheelAccum& accum) {
    sx = take_notches(accum.horizontal, dx);
    sy = take_notches(accum.vertical, dy);
  });
  if (!taken) return taken;
  if (sx == 0 && sy == 0) return {};
  return input_layer_.with([&](Layer& layer) -> Result<void> {
    if (stopped_) return fail(Error{kStoppedMessage}.context("scroll Y failed"));
    // Vertical before horizontal, each notch its own event.
    for (int i = 0; i < std::abs(sy); ++i) {
      auto sent = layer->notch(ScrollAxis::Vertical, sy > 0);
      if (!sent) return fail(std::move(sent).error().context("scroll Y failed"));
    }
    for (int i = 0; i < std::abs(sx); ++i) {
      auto sent = layer->notch(ScrollAxis::Horizontal, sx > 0);
      if (!sent) return fail(std::move(sent).error().context("scroll X failed"));
    }
    return {};
  });
}

Result<void> WlrootsInjector::modifiers_locked(HeldModifiers& held, WlrootsDevice& device,
                                               KeyMods wanted, bool try_all) const {
  return held_input::sync_modifiers(held, wanted, try_all,
                                    [&](std::size_t index, bool down) -> Result<void> {
                                      if (stopped_ && down) return fail(kStoppedMessage);
                                      return device.key(kModifierKeys[index], down);
                                    });
}

// The modifiers and the key are sent under one hold of both locks: another page's key event,
// with modifiers of its own, cannot come between this key and the modifiers it asked for.
Result<void> WlrootsInjector::key(std::uint32_t hid_usage, bool down, KeyMods mods) {
  // Translated before anything is sent: a usage without a key must not leave modifiers
  // pressed behind a failed event.
  const auto evdev_key = hid_usage_to_evdev(hid_usage);
  if (!evdev_key) {
    return fail(Error{"you tried to simulate invalid input: (the HID usage has no key)"}.context(
        key_failed_message(hid_usage)));
  }
  return pressed_mods_.with([&](HeldModifiers& held) {
    return input_layer_.with([&](Layer& layer) {
      return send_tracked(pressed_keys_, hid_usage, down, [&]() -> Result<void> {
        if (auto applied = modifiers_locked(held, *layer, mods, false); !applied) return applied;
        if (stopped_ && down) {
          return fail(Error{kStoppedMessage}.context(key_failed_message(hid_usage)));
        }
        auto pressed = layer->key(*evdev_key, down);
        if (!pressed) {
          return fail(std::move(pressed).error().context(key_failed_message(hid_usage)));
        }
        return {};
      });
    });
  });
}

// The clipboard lock is held for the whole layer call, waits for a slow owner included: clipboard
// calls of all pages are serialised, while pointer and key input never take this lock.
Result<void> WlrootsInjector::type_text(std::u32string_view /*characters*/,
                                        std::stop_token /*stop*/) {
  return fail("typing text is not built yet");
}

Result<void> WlrootsInjector::clip_set_text(std::string_view text) {
  return clipboard_.with([&](Clipboard& clipboard) -> Result<void> {
    if (!clipboard) {
      return fail(
          Error{"no clipboard on this Wayland session"}.context("clipboard set_text failed"));
    }
    auto set = clipboard->set_text(text);
    if (!set) return fail(std::move(set).error().context("clipboard set_text failed"));
    logging::emit(Level::Debug, targets::desktop_injector, "clipboard set",
                  {{"len", std::uint64_t{text.size()}}});
    return {};
  });
}

// Every clipboard-side failure reads as the empty text; only a poisoned lock is an error.
Result<std::string> WlrootsInjector::clip_get_text() {
  return clipboard_.with([](Clipboard& clipboard) -> Result<std::string> {
    auto text = clipboard ? clipboard->get_text()
                          : Result<std::string>(fail("no clipboard on this Wayland session"));
    if (text) return text;
    logging::emit(Level::Debug, targets::desktop_injector,
                  "clipboard get_text \u2014 returning empty",
                  {{"error", logging::Display{text.error().message}}});
    return std::string{};
  });
}

Result<void> WlrootsInjector::release_locked(HeldModifiers& held, WlrootsDevice& device) {
  FirstFailure first;
  first.note(
      held_input::release_tracked(pressed_buttons_, [&](PointerButton button) -> Result<void> {
        auto released = device.button(button_code(button), false);
        if (!released) return fail(std::move(released).error().context("button() failed"));
        return {};
      }));
  first.note(held_input::release_tracked(pressed_keys_, [&](std::uint32_t usage) -> Result<void> {
    const auto evdev_key = hid_usage_to_evdev(usage);
    if (!evdev_key) return {};  // never recorded: only sent keys are
    auto released = device.key(*evdev_key, false);
    if (!released) return fail(std::move(released).error().context(key_failed_message(usage)));
    return {};
  }));
  first.note(modifiers_locked(held, device, KeyMods{}, true));
  return std::move(first).result();
}

// One hold of pressed_mods and the input layer for everything: a press waiting for either lock
// goes out after the releases and stays on the record for the next release_all.
Result<void> WlrootsInjector::release_all() {
  logging::emit(Level::Info, targets::desktop_injector,
                "release_all \u2014 clearing held buttons/keys/modifiers");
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
  first.note(wheel_accum_.with([](WaylandWheelAccum& accum) { accum = WaylandWheelAccum{}; }));
  // Done only once the compositor has applied the releases: the process may end right after
  // (Ctrl-C), and a compositor drops what a client that hung up still had in flight. A
  // compositor that does not answer in time is not a failed release.
  (void)input_layer_.with([](Layer& layer) { (void)layer->settle(std::chrono::seconds(1)); });
  return std::move(first).result();
}
