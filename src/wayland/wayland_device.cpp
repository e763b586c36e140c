#include "wayland/wayland_device.h"

#include <fmt/format.h>
#include <linux/input-event-codes.h>

#include <chrono>
#include <unordered_set>
#include <vector>

#include "injector/held_input.h"
#include "keys/hid_to_evdev.h"
#include "wayland/fixed_keymap.h"

namespace {

constexpr const char* kTypeFailed = "type_text failed";

// A typed character goes out in one write, then this pause. The focused client reads it from a
// socket in which its compositor lets a few hundred writes wait before it disconnects the client
// (a test client that read nothing was cut off after about 300 characters sent this way, and
// after fewer than 200 sent one write per key event with no pause, all within a fraction of a
// second). At this pace a client may stop reading for about a second while a long text is typed;
// texts come out at about 250 characters/s, near the pace of typed text on X11.
constexpr auto kCharacterPause = std::chrono::milliseconds(3);

// A page's own key events go out one write each, and as fast as the compositor takes them a
// burst of a few hundred cut off a client that stopped reading for a tenth of a second. With
// this pause after each, the client may stop reading for about a second before the same few
// hundred writes are waiting; a page still gets about 300 key events a second.
constexpr auto kKeyPause = std::chrono::milliseconds(3);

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

using held_input::FirstFailure;

}  // namespace

WaylandDevice::WaylandDevice(std::unique_ptr<VirtualInput> device, KeyMode mode, KeymapOwner owner)
    : device_(std::move(device)), mode_(mode), owner_(owner) {
  if (owner_ == KeymapOwner::Compositor && mode_ != KeyMode::Physical) prepare_us_meanings();
}

std::optional<std::uint32_t> WaylandDevice::key_of(std::uint32_t hid_usage) const noexcept {
  if (mode_ == KeyMode::Physical && !is_keypad_usage(hid_usage)) {
    return hid_usage_to_key_position(hid_usage);
  }
  return hid_usage_to_evdev(hid_usage);
}

std::chrono::milliseconds WaylandDevice::key_delay() const noexcept { return kKeyPause; }

std::chrono::milliseconds WaylandDevice::text_pause() const noexcept { return kCharacterPause; }

bool WaylandDevice::has_key(std::uint32_t hid_usage) const noexcept {
  return key_of(hid_usage).has_value();
}

std::string WaylandDevice::text_failure(std::size_t /*index*/, std::size_t /*count*/) const {
  return kTypeFailed;
}

Result<void> WaylandDevice::button(PointerButton button, bool down) {
  return device_->button(button_code(button), down);
}

Result<void> WaylandDevice::modifier(std::size_t index, bool down) {
  return device_->key(kModifierKeys[index], down);
}

Result<void> WaylandDevice::key(std::uint32_t hid_usage, bool down) {
  const auto evdev_key = key_of(hid_usage);
  if (!evdev_key) return fail("you tried to simulate invalid input: (the HID usage has no key)");
  if (owner_ == KeymapOwner::Client || mode_ == KeyMode::Physical || is_keypad_usage(hid_usage)) {
    return device_->key(*evdev_key, down);
  }
  if (!down) {
    const auto pressed = pressed_codes_.find(hid_usage);
    const std::uint32_t code = pressed == pressed_codes_.end() ? *evdev_key : pressed->second;
    auto sent = device_->key(code, false);
    // Forgotten only once the release went out: a failed one is retried by the next release.
    if (sent && pressed != pressed_codes_.end()) pressed_codes_.erase(pressed);
    return sent;
  }
  auto in_force = device_->keymap();
  if (!in_force) return fail(std::move(in_force).error());
  const std::uint32_t code = key_with_us_meaning(*in_force->keymap, *evdev_key);
  auto sent = device_->key(code, true);
  // Remembered even when the press failed: it may have gone out all the same.
  pressed_codes_[hid_usage] = code;
  return sent;
}

Result<void> WaylandDevice::before_key() {
  auto keymap = device_->keymap();
  if (!keymap) return fail(std::move(keymap).error());
  return {};
}

Result<void> WaylandDevice::check_text(std::u32string_view characters) {
  if (owner_ == KeymapOwner::Client) return {};
  auto in_force = device_->keymap();
  if (!in_force) return fail(std::move(in_force).error().context(kTypeFailed));
  return check_typeable(*in_force->keymap, in_force->locked, characters);
}

keyboard_layout::KeymapSearch& WaylandDevice::search_for(
    const std::shared_ptr<const Keymap>& keymap) {
  if (!search_ || searched_ != keymap) {
    search_.emplace(keymap->get());
    searched_ = keymap;
  }
  return *search_;
}

Result<std::optional<std::chrono::milliseconds>> WaylandDevice::type_character(
    std::u32string_view rest) {
  auto in_force = device_->keymap();
  if (!in_force) return fail(std::move(in_force).error());
  const char32_t c = rest.front();
  auto stroke = search_for(in_force->keymap).find(c, in_force->locked);
  if (!stroke && owner_ == KeymapOwner::Compositor) {
    // check_text let it through, so the keymap changed since: nothing can bind it.
    return fail(Error{fmt::format("no key types U+{:04X}", std::uint32_t{c})});
  }
  if (!stroke) {
    // Bound on a keymap of its own: the keyboard's keymap with this character and the next
    // ones no key types, so that a text of them needs one keymap, not one per character.
    if (!own_) own_ = in_force->keymap;
    keyboard_layout::KeymapSearch own_search(own_->get());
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
    auto bound = own_->with_spare_keys(keysyms);
    if (!bound) return fail(std::move(bound).error());
    if (auto used = device_->use_keymap(std::make_shared<const Keymap>(std::move(bound->first)));
        !used) {
      return fail(std::move(used).error());
    }
    in_force = device_->keymap();
    if (!in_force) return fail(std::move(in_force).error());
    stroke = search_for(in_force->keymap).find(c, in_force->locked);
    if (!stroke) {
      return fail(Error{fmt::format("no key types U+{:04X}", std::uint32_t{c})});
    }
  }

  // The modifier keys, then the key; released in the opposite order, even after a failure.
  device_->begin_batch();
  FirstFailure first;
  const bool other_layout = stroke->layout != in_force->locked.layout;
  if (other_layout) first.note(device_->use_layout(stroke->layout));
  std::vector<std::uint32_t> pressed;
  std::vector<keyboard_layout::Keycode> keys = stroke->modifier_keys;
  keys.push_back(stroke->keycode);
  for (const keyboard_layout::Keycode keycode : keys) {
    const std::uint32_t evdev_key = keycode - 8;  // xkb keycodes are Linux codes plus 8
    auto sent = device_->key(evdev_key, true);
    pressed.push_back(evdev_key);  // a failed press may still have gone out
    if (!sent) {
      first.note(std::move(sent));
      break;
    }
  }
  while (!pressed.empty()) {
    first.note(device_->key(pressed.back(), false));
    pressed.pop_back();
  }
  if (other_layout) first.note(device_->use_layout(std::nullopt));
  first.note(device_->end_batch());
  auto result = std::move(first).result();
  if (!result) return fail(std::move(result).error());
  return std::nullopt;
}

// Forgotten whatever the outcome: a keymap the compositor refused to put back is not asked for
// again by every later text and release_all.
Result<std::chrono::milliseconds> WaylandDevice::end_text(bool /*now*/) {
  if (!own_) return std::chrono::milliseconds{0};
  own_.reset();
  if (auto restored = device_->use_keymap(nullptr); !restored) {
    return fail(std::move(restored).error().context(kTypeFailed));
  }
  return std::chrono::milliseconds{0};
}

void WaylandDevice::settle() { (void)device_->settle(std::chrono::seconds(1)); }
