#include "wlroots_injector/wlroots_injector.h"

#include <fmt/format.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "desktop_injector/held_input.h"
#include "support/logging.h"
#include "wlroots_injector/hid_to_evdev.h"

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

struct ModifierKey {
  bool KeyMods::*flag;
  std::uint32_t evdev_key;
};
// The order in which modifiers are applied, and so pressed and released.
constexpr ModifierKey kModifierKeys[] = {
    {&KeyMods::shift, KEY_LEFTSHIFT},
    {&KeyMods::ctrl, KEY_LEFTCTRL},
    {&KeyMods::alt, KEY_LEFTALT},
    {&KeyMods::meta, KEY_LEFTMETA},
};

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

using held_input::key_failed_message;
using held_input::send_tracked;

}  // namespace

Result<std::shared_ptr<Injector>> make_wlroots_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard) {
  auto input = WlrootsInput::open(connection);
  if (!input) return fail(std::move(input).error().context("failed to initialise wlroots_input"));
  auto injector =
      std::make_shared<WlrootsInjector>(connection, std::move(*input), std::move(clipboard));
  connection->start();
  return std::shared_ptr<Injector>(std::move(injector));
}

WlrootsInjector::WlrootsInjector(std::shared_ptr<WaylandConnection> connection,
                                 std::unique_ptr<WlrootsInput> input,
                                 std::unique_ptr<ClipboardLayer> clipboard)
    : connection_(std::move(connection)),
      clipboard_("clipboard", std::move(clipboard)),
      input_layer_("input_layer", std::move(input)) {
  logging::emit(Level::Info, targets::wlroots_injector,
                "WlrootsInjector ready \u2014 real OS input injection active (Wayland, wlroots)");
}

WlrootsInjector::~WlrootsInjector() { connection_->stop(); }

Result<void> WlrootsInjector::shutdown() {
  // Taking the lock waits out the call in progress; the calls queued behind it then see the mark.
  return input_layer_.with([this](Layer&) { stopped_ = true; });
}

Result<std::pair<std::pair<unsigned, unsigned>, LayoutBox>> WlrootsInjector::layout_point(float x,
                                                                                          float y) {
  auto box = input_layer_.with([this](Layer& layer) -> Result<LayoutBox> {
    if (stopped_) return fail(Error{kStoppedMessage}.context("main_display failed"));
    auto asked = layer->layout_box();
    if (!asked) return fail(std::move(asked).error().context("main_display failed"));
    return asked;
  });
  if (!box) return fail(std::move(box).error());
  return std::pair{std::pair{to_layout(x, box->width), to_layout(y, box->height)}, *box};
}

Result<void> WlrootsInjector::mouse_move(float x, float y) {
  const auto point = layout_point(x, y);
  if (!point) return fail(point.error());
  return input_layer_.with([&](Layer& layer) -> Result<void> {
    if (stopped_) return fail(Error{kStoppedMessage}.context("move_mouse failed"));
    auto moved = layer->move_to(point->first.first, point->first.second, point->second);
    if (!moved) return fail(std::move(moved).error().context("move_mouse failed"));
    return {};
  });
}

Result<void> WlrootsInjector::mouse_button(PointerButton button, bool down, float x, float y) {
  const auto point = layout_point(x, y);
  if (!point) return fail(point.error());
  return send_tracked(pressed_buttons_, button, down, [&] {
    return input_layer_.with([&](Layer& layer) -> Result<void> {
      if (stopped_ && down) return fail(Error{kStoppedMessage}.context("button() failed"));
      // best effort: the button still counts
      (void)layer->move_to(point->first.first, point->first.second, point->second);
      auto pressed = layer->button(button_code(button), down);
      if (!pressed) return fail(std::move(pressed).error().context("button() failed"));
      return {};
    });
  });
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

Result<void> WlrootsInjector::modifiers_locked(KeyMods& held, WlrootsInput& layer, KeyMods wanted) {
  for (const auto& modifier : kModifierKeys) {
    const bool want = wanted.*modifier.flag;
    if (want == held.*modifier.flag) continue;
    if (stopped_ && want) return fail(Error{kStoppedMessage}.context("modifier key() failed"));
    auto pressed = layer.key(modifier.evdev_key, want);
    // `held` changes only as a whole: after a failure it still reads the old flags, even for
    // a modifier whose event went out before the failure.
    if (!pressed) return fail(std::move(pressed).error().context("modifier key() failed"));
  }
  held = wanted;
  return {};
}

Result<void> WlrootsInjector::apply_modifiers(KeyMods wanted) {
  return pressed_mods_.with([&](KeyMods& held) -> Result<void> {
    if (held == wanted) return {};
    return input_layer_.with([&](Layer& layer) { return modifiers_locked(held, *layer, wanted); });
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
  return send_tracked(pressed_keys_, hid_usage, down, [&] {
    return pressed_mods_.with([&](KeyMods& held) {
      return input_layer_.with([&](Layer& layer) -> Result<void> {
        if (auto applied = modifiers_locked(held, *layer, mods); !applied) return applied;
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

Result<void> WlrootsInjector::release_all() {
  logging::emit(Level::Info, targets::desktop_injector,
                "release_all \u2014 clearing held buttons/keys/modifiers");
  // Each set is drained under its own lock and released afterwards, so no set lock is held
  // across a request. Failed releases are not retried and not reported.
  std::vector<PointerButton> buttons;
  auto drained = pressed_buttons_.with([&](auto& held) {
    buttons.assign(held.begin(), held.end());
    held.clear();
  });
  if (!drained) return drained;
  for (const PointerButton button : buttons) {
    (void)input_layer_.with([&](Layer& layer) { (void)layer->button(button_code(button), false); });
  }

  std::vector<std::uint32_t> usages;
  drained = pressed_keys_.with([&](auto& held) {
    usages.assign(held.begin(), held.end());
    held.clear();
  });
  if (!drained) return drained;
  for (const std::uint32_t usage : usages) {
    const auto evdev_key = hid_usage_to_evdev(usage);
    if (!evdev_key) continue;  // never recorded: only sent keys are
    (void)input_layer_.with([&](Layer& layer) { (void)layer->key(*evdev_key, false); });
  }

  (void)apply_modifiers(KeyMods{});
  (void)wheel_accum_.with([](WaylandWheelAccum& accum) { accum = WaylandWheelAccum{}; });
  // Done only once the compositor has applied the releases: the process may end right after
  // (Ctrl-C), and a compositor drops what a client that hung up still had in flight.
  (void)connection_->sync(std::chrono::seconds(1));
  return {};
}
