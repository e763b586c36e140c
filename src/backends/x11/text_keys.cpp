#include "backends/x11/text_keys.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <utility>

#include "keys/keymap_search.h"

// Last: Xlib's macros (None, Bool, Status) break other headers.
extern "C" {
#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds remaining(Clock::time_point since, Clock::time_point now) {
  const auto left = since + TextKeys::kBindingHold - now;
  if (left <= Clock::duration::zero()) return milliseconds{0};
  // Rounded up: waking a little late costs less than waking early and waiting again.
  return std::chrono::ceil<milliseconds>(left);
}

}  // namespace

struct TextKeys::Keymap {
  explicit Keymap(xkb_keymap* keymap) : search(keymap) {}
  keyboard_layout::KeymapSearch search;
};

TextKeys::TextKeys(_XDisplay* display) : display_(display) {
  int opcode = 0;
  int error_base = 0;
  int major = XkbMajorVersion;
  int minor = XkbMinorVersion;
  if (!XkbQueryExtension(display_, &opcode, &xkb_event_base_, &error_base, &major, &minor)) {
    xkb_event_base_ = -1;
  }
}

TextKeys::~TextKeys() {
  keymap_.reset();
  if (context_ != nullptr) xkb_context_unref(context_);
}

bool TextKeys::is_spare(int keycode) const {
  return std::any_of(spares_.begin(), spares_.end(),
                     [&](const Spare& spare) { return spare.keycode == keycode; });
}

bool TextKeys::spares_cover(int first, int count) const {
  if (count <= 0) return true;
  for (int keycode = first; keycode < first + count; ++keycode) {
    if (!is_spare(keycode)) return false;
  }
  return true;
}

// Our own bindings change only spare keycodes, which the search never uses; reading the whole
// keymap again after each of them would cost a few round trips per character.
void TextKeys::note_event(const void* xevent) {
  const auto* event = static_cast<const XEvent*>(xevent);
  if (event->type == MappingNotify) {
    const XMappingEvent& mapping = event->xmapping;
    if (mapping.request != MappingKeyboard || !spares_cover(mapping.first_keycode, mapping.count)) {
      keymap_.reset();
    }
    return;
  }
  if (xkb_event_base_ < 0 || event->type != xkb_event_base_) return;
  const auto* any = reinterpret_cast<const XkbAnyEvent*>(event);
  if (any->xkb_type == XkbNewKeyboardNotify) {
    keymap_.reset();
    return;
  }
  if (any->xkb_type != XkbMapNotify) return;
  const auto* map = reinterpret_cast<const XkbMapNotifyEvent*>(event);
  const bool ours = (map->changed & (XkbKeyTypesMask | XkbVirtualModsMask)) == 0 &&
                    spares_cover(map->first_key_sym, map->num_key_syms) &&
                    spares_cover(map->first_key_act, map->num_key_acts) &&
                    spares_cover(map->first_key_behavior, map->num_key_behaviors) &&
                    spares_cover(map->first_key_explicit, map->num_key_explicit) &&
                    spares_cover(map->first_modmap_key, map->num_modmap_keys) &&
                    spares_cover(map->first_vmodmap_key, map->num_vmodmap_keys);
  if (!ours) keymap_.reset();
}

// Read over the layer's own connection rather than one of our own: the keymap request then comes
// after every binding and key event this layer has sent, in the server's order.
Result<void> TextKeys::ensure_keymap() {
  if (keymap_) return {};
  xcb_connection_t* connection = XGetXCBConnection(display_);
  if (!xkb_ready_) {
    if (!xkb_x11_setup_xkb_extension(
            connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
            XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
      return fail("xkb_x11_setup_xkb_extension failed: the X server has no usable XKB");
    }
    context_ = xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                              XKB_CONTEXT_NO_ENVIRONMENT_NAMES));
    if (context_ == nullptr) return fail("xkb_context_new failed");
    // xkbcommon would print its own diagnostics on standard error, outside the log.
    xkb_context_set_log_level(context_, XKB_LOG_LEVEL_CRITICAL);
    xkb_ready_ = true;
  }
  const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
  if (device < 0) return fail("xkb_x11_get_core_keyboard_device_id failed");
  xkb_keymap* keymap =
      xkb_x11_keymap_new_from_device(context_, connection, device, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) return fail("xkb_x11_keymap_new_from_device failed");
  keymap_ = std::make_unique<Keymap>(keymap);
  xkb_keymap_unref(keymap);  // the search keeps its own reference
  return {};
}

// The keysym goes in twice: bound alone, a capital letter reads as its small letter without
// Shift (a lone keysym stands for the small and the capital letter of its pair).
void TextKeys::bind(Spare& spare, std::uint32_t keysym, KeyboardMapping& mapping) {
  KeySym bound[] = {static_cast<KeySym>(keysym), static_cast<KeySym>(keysym)};
  XChangeKeyboardMapping(display_, spare.keycode, keysym != 0 ? 2 : 1, bound, 1);
  mapping.set(spare.keycode, keysym);
  spare.keysym = keysym;
}

Result<std::optional<milliseconds>> TextKeys::type(char32_t c, KeyboardMapping& mapping,
                                                   const KeycodeLoans& loans,
                                                   const SendTextKey& send) {
  const std::uint32_t keysym = keyboard_layout::keysym_for_character(c);
  auto now = Clock::now();
  for (Spare& spare : spares_) {
    if (spare.keysym != 0 && spare.keysym != keysym &&
        remaining(spare.last_used, now).count() == 0) {
      bind(spare, 0, mapping);
    }
  }
  if (auto ready = ensure_keymap(); !ready) return std::unexpected(std::move(ready).error());
  XkbStateRec state{};
  if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return fail("XkbGetState failed");
  const keyboard_layout::LockedState locked{state.locked_mods, state.group};

  // One key, with the modifier keys of its level around it, in the layout that has it.
  if (const auto stroke = keymap_->search.find(c, locked);
      stroke && !is_spare(static_cast<int>(stroke->keycode))) {
    const auto code = [](keyboard_layout::Keycode k) { return static_cast<int>(k); };
    std::size_t pressed = 0;
    Result<void> outcome;
    for (; pressed < stroke->modifier_keys.size(); ++pressed) {
      outcome = send(code(stroke->modifier_keys[pressed]), true, stroke->layout);
      if (!outcome) break;
    }
    if (outcome) outcome = send(code(stroke->keycode), true, stroke->layout);
    if (outcome) outcome = send(code(stroke->keycode), false, stroke->layout);
    // Whatever went down goes up, even after a failure.
    while (pressed > 0) {
      auto released = send(code(stroke->modifier_keys[--pressed]), false, stroke->layout);
      if (outcome && !released) outcome = std::move(released);
    }
    if (!outcome) return std::unexpected(std::move(outcome).error());
    return std::optional<milliseconds>{};
  }

  if (keysym == 0) return fail("the character has no keysym");
  Spare* chosen = nullptr;
  for (Spare& spare : spares_) {
    if (spare.keysym == keysym && mapping.at(spare.keycode, 0) == keysym) chosen = &spare;
  }
  if (chosen == nullptr) {
    // A spare keycode another client has bound meanwhile is not ours any more.
    std::erase_if(spares_, [&](const Spare& spare) {
      return spare.keysym == 0 && !mapping.empty(spare.keycode);
    });
    for (Spare& spare : spares_) {
      if (spare.keysym == 0 && remaining(spare.last_used, now).count() == 0) {
        chosen = &spare;
        break;
      }
    }
  }
  if (chosen == nullptr && spares_.size() < kMaxSpareKeys) {
    // Lowest first: the keys a page holds outside the keymap borrow from the highest down.
    for (int keycode = mapping.min_keycode; keycode <= mapping.max_keycode; ++keycode) {
      const bool lent = std::any_of(loans.all().begin(), loans.all().end(),
                                    [&](const auto& loan) { return loan.second == keycode; });
      if (!lent && !is_spare(keycode) && mapping.empty(keycode)) {
        spares_.push_back(Spare{keycode, 0, Clock::time_point{}});
        chosen = &spares_.back();
        break;
      }
    }
  }
  if (chosen == nullptr) {
    if (spares_.empty()) return fail("no spare keycode is left for a character outside the keymap");
    milliseconds wait = TextKeys::kBindingHold;
    for (const Spare& spare : spares_) wait = std::min(wait, remaining(spare.last_used, now));
    return std::optional<milliseconds>{std::max(wait, milliseconds{1})};
  }
  if (chosen->keysym != keysym) bind(*chosen, keysym, mapping);

  // A lone keysym with a case is read capitalised under Caps Lock; the lock is let go around it.
  const bool lift_caps =
      (state.locked_mods & LockMask) != 0 &&
      (xkb_keysym_to_upper(keysym) != keysym || xkb_keysym_to_lower(keysym) != keysym);
  if (lift_caps) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, 0);
  auto outcome = send(chosen->keycode, true, state.group);
  if (outcome) outcome = send(chosen->keycode, false, state.group);
  if (lift_caps) XkbLockModifiers(display_, XkbUseCoreKbd, LockMask, LockMask);
  chosen->last_used = Clock::now();
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return std::optional<milliseconds>{};
}

milliseconds TextKeys::unbind(bool now, KeyboardMapping& mapping) {
  const auto at = Clock::now();
  milliseconds next{0};
  for (Spare& spare : spares_) {
    if (spare.keysym == 0) continue;
    const milliseconds left = remaining(spare.last_used, at);
    if (now || left.count() == 0) {
      bind(spare, 0, mapping);
    } else if (next.count() == 0 || left < next) {
      next = left;
    }
  }
  XFlush(display_);
  return next;
}
