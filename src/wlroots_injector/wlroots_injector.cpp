#include "wlroots_injector/wlroots_injector.h"

#include <fmt/format.h>
#include <linux/input-event-codes.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "injector/held_input.h"
#include "injector/hid_to_evdev.h"
#include "support/logging.h"
#include "wlroots_injector/wlroots_input.h"

using logging::Level;

namespace {

// After shutdown: presses and moves fail, releases still go out.
constexpr const char* kStoppedMessage =
    "simulating input failed: (input has stopped: the stub is shutting down)";
constexpr const char* kTypeFailed = "type_text failed";

// Characters asked to be bound at once; the keymap's free keycodes may hold fewer.
constexpr std::size_t kMaxBoundAtOnce = 64;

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

// The usages of the eight modifier keys (LeftControl .. RightGUI).
constexpr bool is_modifier_usage(std::uint32_t hid_usage) {
  return hid_usage >= 0xE0 && hid_usage <= 0xE7;
}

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
    KeyMode mode) {
  auto input = WlrootsInput::open(connection, mode);
  if (!input) return fail(std::move(input).error().context("failed to initialise wlroots_input"));
  auto injector =
      std::make_shared<WlrootsInjector>(std::move(*input), std::move(clipboard), connection, mode);
  connection->start();
  // Here rather than in the constructor: a backend that drives its own device through a
  // WlrootsInjector announces itself.
  logging::emit(Level::Info, targets::wlroots_injector,
                "WlrootsInjector ready \u2014 real OS input injection active (Wayland, wlroots)");
  return std::shared_ptr<Injector>(std::move(injector));
}

WlrootsInjector::WlrootsInjector(std::unique_ptr<WlrootsDevice> device,
                                 std::unique_ptr<ClipboardLayer> clipboard,
                                 std::shared_ptr<WaylandConnection> connection, KeyMode mode)
    : connection_(std::move(connection)),
      clipboard_("clipboard", std::move(clipboard)),
      input_layer_("input_layer", std::move(device)),
      mode_(mode) {}

WlrootsInjector::~WlrootsInjector() {
  if (connection_) connection_->stop();
}

Result<void> WlrootsInjector::shutdown() {
  releases_.fetch_add(1);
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
  const auto evdev_key = key_of(hid_usage);
  if (!evdev_key) {
    return fail(Error{"you tried to simulate invalid input: (the HID usage has no key)"}.context(
        key_failed_message(hid_usage)));
  }
  return pressed_mods_.with([&](HeldModifiers& held) {
    return input_layer_.with([&](Layer& layer) {
      return send_tracked(pressed_keys_, hid_usage, down, [&]() -> Result<void> {
        // Asked first so that a keymap the seat changed to is in force before these keys.
        if (auto keymap = layer->keymap(); !keymap) {
          return fail(std::move(keymap).error().context(key_failed_message(hid_usage)));
        }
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

std::optional<std::uint32_t> WlrootsInjector::key_of(std::uint32_t hid_usage) const noexcept {
  if (mode_ == KeyMode::Physical && !is_keypad_usage(hid_usage)) {
    return hid_usage_to_key_position(hid_usage);
  }
  return hid_usage_to_evdev(hid_usage);
}

keyboard_layout::KeymapSearch& WlrootsInjector::search_for(
    const std::shared_ptr<const Keymap>& keymap) {
  if (!search_ || searched_ != keymap) {
    search_.emplace(keymap->get());
    searched_ = keymap;
  }
  return *search_;
}

// Each character is its own critical section: a page's key may come between two characters, and
// finds the modifiers it asks for as always.
Result<void> WlrootsInjector::type_text(std::u32string_view characters, std::stop_token stop) {
  const std::uint64_t releases = releases_.load();
  std::shared_ptr<const Keymap> own;  // the keymap before a temporary one went in
  Result<void> outcome;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    if (stop.stop_requested() || releases_.load() != releases) break;
    outcome = pressed_mods_.with([&](HeldModifiers& held) {
      return input_layer_.with(
          [&](Layer& layer) { return character_locked(held, *layer, characters.substr(i), own); });
    });
    if (!outcome) break;
  }
  // The keymap goes back even after a failure or a stop.
  const Result<void> back = input_layer_.with([&](Layer& layer) -> Result<void> {
    if (!own) return {};
    if (auto restored = layer->use_keymap(nullptr); !restored) {
      return fail(std::move(restored).error().context(kTypeFailed));
    }
    return {};
  });
  if (!outcome) return outcome;
  return back;
}

// The lift and the restore go out under the same hold as the character: another page's key,
// which may come between two characters, meets the modifiers as the records say they are.
Result<void> WlrootsInjector::character_locked(HeldModifiers& held, WlrootsDevice& device,
                                               std::u32string_view rest,
                                               std::shared_ptr<const Keymap>& own) {
  if (stopped_) return fail(Error{kStoppedMessage}.context(kTypeFailed));
  const KeyMods page_mods = held.down;
  // Modifier keys a page holds as keys go up and down again the way its key mode pressed them
  // (a right Alt held by position is the key at that position, not Alt).
  std::vector<std::uint32_t> held_keys;
  FirstFailure lifted;
  lifted.note(pressed_keys_.with([&](std::unordered_set<std::uint32_t>& keys) {
    for (const std::uint32_t usage : keys) {
      if (!is_modifier_usage(usage)) continue;
      if (const auto evdev_key = key_of(usage)) held_keys.push_back(*evdev_key);
    }
  }));
  lifted.note(modifiers_locked(held, device, KeyMods{}, true));
  for (const std::uint32_t evdev_key : held_keys) lifted.note(device.key(evdev_key, false));
  Result<void> typed = std::move(lifted).result();
  if (typed) typed = type_locked(device, rest, own);
  FirstFailure restored;
  for (const std::uint32_t evdev_key : held_keys) restored.note(device.key(evdev_key, true));
  restored.note(modifiers_locked(held, device, page_mods, true));
  if (!typed) return fail(std::move(typed).error().context(kTypeFailed));
  if (auto back = std::move(restored).result(); !back) {
    return fail(std::move(back).error().context(kTypeFailed));
  }
  return {};
}

Result<void> WlrootsInjector::type_locked(WlrootsDevice& device, std::u32string_view rest,
                                          std::shared_ptr<const Keymap>& own) {
  auto in_force = device.keymap();
  if (!in_force) return fail(std::move(in_force).error());
  const char32_t c = rest.front();
  auto stroke = search_for(in_force->keymap).find(c, in_force->locked);
  if (!stroke) {
    // Bound on a keymap of its own: the keyboard's keymap with this character and the next
    // ones no key types, so that a text of them needs one keymap, not one per character.
    if (!own) own = in_force->keymap;
    keyboard_layout::KeymapSearch own_search(own->get());
    std::vector<std::uint32_t> keysyms;
    std::unordered_set<char32_t> seen;
    for (const char32_t next : rest) {
      if (keysyms.size() >= kMaxBoundAtOnce) break;
      if (!seen.insert(next).second || own_search.find(next, in_force->locked)) continue;
      const std::uint32_t keysym = keyboard_layout::keysym_for_character(next);
      if (keysym == 0 && next == c) {
        return fail(Error{fmt::format("no keysym stands for U+{:04X}", std::uint32_t{c})});
      }
      if (keysym != 0) keysyms.push_back(keysym);
    }
    auto bound = own->with_spare_keys(keysyms);
    if (!bound) return fail(std::move(bound).error());
    if (auto used = device.use_keymap(std::make_shared<const Keymap>(std::move(bound->first)));
        !used) {
      return fail(std::move(used).error());
    }
    in_force = device.keymap();
    if (!in_force) return fail(std::move(in_force).error());
    stroke = search_for(in_force->keymap).find(c, in_force->locked);
    if (!stroke) {
      return fail(Error{fmt::format("no key types U+{:04X}", std::uint32_t{c})});
    }
  }

  // The modifier keys, then the key; released in the opposite order, even after a failure.
  FirstFailure first;
  const bool other_layout = stroke->layout != in_force->locked.layout;
  if (other_layout) first.note(device.use_layout(stroke->layout));
  std::vector<std::uint32_t> pressed;
  std::vector<keyboard_layout::Keycode> keys = stroke->modifier_keys;
  keys.push_back(stroke->keycode);
  for (const keyboard_layout::Keycode keycode : keys) {
    const std::uint32_t evdev_key = keycode - 8;  // xkb keycodes are Linux codes plus 8
    auto sent = device.key(evdev_key, true);
    pressed.push_back(evdev_key);  // a failed press may still have gone out
    if (!sent) {
      first.note(std::move(sent));
      break;
    }
  }
  while (!pressed.empty()) {
    first.note(device.key(pressed.back(), false));
    pressed.pop_back();
  }
  if (other_layout) first.note(device.use_layout(std::nullopt));
  auto result = std::move(first).result();
  if (!result) return fail(std::move(result).error());
  return {};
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

Result<void> WlrootsInjector::release_locked(HeldModifiers& held, WlrootsDevice& device) {
  FirstFailure first;
  first.note(
      held_input::release_tracked(pressed_buttons_, [&](PointerButton button) -> Result<void> {
        auto released = device.button(button_code(button), false);
        if (!released) return fail(std::move(released).error().context("button() failed"));
        return {};
      }));
  first.note(held_input::release_tracked(pressed_keys_, [&](std::uint32_t usage) -> Result<void> {
    const auto evdev_key = key_of(usage);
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
  releases_.fetch_add(1);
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
