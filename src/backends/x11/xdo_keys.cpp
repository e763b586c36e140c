#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backends/x11/xdo_input_layer.h"

// Last, and alone in this file: <xdo.h> has no C++ guard and its Xlib macros (None, Bool,
// Status, True, False) break other headers.
extern "C" {
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <xdo.h>
}

namespace x11 {

namespace {

// The pause after each key event of typed text (bench/text_bench, de layout, Xvfb, xterm): with
// none, 730 characters/s came out exact, but a client that falls behind by more than the 200 ms a
// spare keycode keeps its binding would read a later binding; 1 ms gives 245-335/s, exact, against
// `xdotool type` at its default delay at 85-90/s on the same display.
constexpr useconds_t kTextKeyDelayMicros = 1000;

}  // namespace

// A release goes to the keycode its press went to, not to the keysym's keycode now: the layout
// may have changed while the key was held, and the old keycode would then stay down.
Result<void> XdoInput::key(KeyTarget target, bool down) {
  flushed_last_ = false;
  const std::uint32_t keysym = target.keysym_value();
  if (down) {
    auto sent = send_key(keysym, true, std::nullopt);
    if (!sent) return fail(std::move(sent).error());
    pressed_.push_back(PressedKey{keysym, *sent});
    return {};
  }
  std::vector<int> keycodes;
  for (const PressedKey& held : pressed_) {
    if (held.keysym == keysym &&
        std::find(keycodes.begin(), keycodes.end(), held.keycode) == keycodes.end()) {
      keycodes.push_back(held.keycode);
    }
  }
  if (keycodes.empty()) {
    auto sent = send_key(keysym, false, std::nullopt);
    if (!sent) return fail(std::move(sent).error());
    return {};
  }
  for (const int keycode : keycodes) {
    // The second release is a key event of its own: it keeps the delay after the first.
    if (keycode != keycodes.front()) std::this_thread::sleep_for(kKeyDelay);
    auto sent = send_key(keysym, false, keycode);
    if (!sent) return fail(std::move(sent).error());
    std::erase_if(pressed_, [&](const PressedKey& held) {
      return held.keysym == keysym && held.keycode == keycode;
    });
  }
  return {};
}

// A key position is the same key in every layout, so a release needs no record of where its
// press went: the keycode is the record.
Result<void> XdoInput::key_code(int keycode, bool down) {
  flushed_last_ = false;
  if (auto sent = send_code(keycode, down); !sent) return sent;
  if (down) {
    pressed_codes_.push_back(keycode);
  } else {
    std::erase(pressed_codes_, keycode);
  }
  return {};
}

Result<std::optional<std::chrono::milliseconds>> XdoInput::type_character(char32_t c) {
  constexpr std::string_view what = "unable to type a character";
  if (watch_->lost()) return fail(lost(what));
  flushed_last_ = false;
  const unsigned long first = NextRequest(xdo_->xdpy);
  if (!text_) text_ = std::make_unique<TextKeys>(xdo_->xdpy);
  take_events();
  if (!mapping_.loaded() || mapping_stale_) read_mapping();
  auto typed = text_->type(c, mapping_, loans_, [&](int keycode, bool down, std::uint32_t layout) {
    return send_text_key(keycode, down, layout);
  });
  if (auto settled = settle(what, XDO_SUCCESS, first, true); !settled) {
    return fail(std::move(settled).error());
  }
  if (!typed) return fail(std::move(typed).error().context(failed_text(what)));
  return typed;
}

Result<std::chrono::milliseconds> XdoInput::unbind_text_keys(bool now) {
  if (!text_ || watch_->lost()) return std::chrono::milliseconds{0};
  flushed_last_ = false;
  take_events();
  return text_->unbind(now, mapping_);
}

// libxdo locks `layout` around the event and locks the group it found back after it, so a
// character of another layout is typed without the layout changing for anything else.
Result<void> XdoInput::send_text_key(int keycode, bool down, std::uint32_t layout) {
  charcodemap_t key{};
  key.code = static_cast<KeyCode>(keycode);
  key.group = static_cast<int>(layout);
  int modifiers = 0;
  const int rc = xdo_send_keysequence_window_list_do(xdo_.get(), CURRENTWINDOW, &key, 1,
                                                     down ? 1 : 0, &modifiers, kTextKeyDelayMicros);
  if (rc != XDO_SUCCESS) return fail("xdo_send_keysequence_window_list_do failed");
  return {};
}

// Each key goes out on a keycode of its own: the keycode that gives the keysym without any
// modifier or lock, or else an empty keycode lent to the keysym from its press to its release.
// Nothing but the key itself goes down, so a keypad digit leaves Num Lock as it was, and two
// keys outside the keymap can be held at once.
// `on` is the keycode a release must go to; without it the keysym's keycode in the current
// layout is used. `delay` is slept after the event. Returns the keycode the event went to.
Result<int> XdoInput::send_key(std::uint32_t keysym, bool down, std::optional<int> on,
                               useconds_t delay) {
  constexpr std::string_view what = "unable to enter key";
  // Only keysyms with a name in Xlib's own table: anything else is not a key.
  if (XKeysymToString(keysym) == nullptr) {
    return fail("you tried to simulate invalid input: (the keysym does not have a name)");
  }
  if (watch_->lost()) return fail(lost(what));
  const unsigned long first = NextRequest(xdo_->xdpy);
  take_events();
  auto keycode =
      on ? Result<Keycode>(Keycode{*on, loans_.find(keysym) == on, false}) : keycode_for(keysym);
  if (!keycode) {
    if (auto settled = settle(what, XDO_SUCCESS, first, false); !settled) {
      return fail(std::move(settled).error());
    }
    return fail(std::move(keycode).error().context(failed_text(what)));
  }
  const int rc = fake_key(keycode->code, down, delay);
  auto settled = settle(what, rc, first, true);
  if (!settled) {
    // A press that did not happen holds no loan; a release keeps it until one gets through.
    if (down && keycode->fresh) give_back(keysym);
    return fail(std::move(settled).error());
  }
  // A loan outlives its release by the key delay, so that a client reading the release looks
  // up the keysym the press had.
  if (!down && keycode->lent) {
    if (delay == 0) std::this_thread::sleep_for(kKeyDelay);
    give_back(keysym);
  }
  return keycode->code;
}

Result<void> XdoInput::send_code(int keycode, bool down, useconds_t delay) {
  constexpr std::string_view what = "unable to enter key";
  if (keycode < xdo_->keycode_low || keycode > xdo_->keycode_high) {
    return fail("you tried to simulate invalid input: (the keycode is outside the keyboard)");
  }
  if (watch_->lost()) return fail(lost(what));
  const unsigned long first = NextRequest(xdo_->xdpy);
  take_events();
  const int rc = fake_key(keycode, down, delay);
  return settle(what, rc, first, true);
}

// One key event at a keycode, with no modifier of its own, `delay` slept after it. libxdo's
// keycode-level call asks the server for the whole key mapping and for the keyboard's state
// and locks the first layout around the event: three round trips before the key reaches the
// server. Where the keymap has one layout, locking it changes nothing, so the event goes to
// XTest directly; with several, libxdo's call keeps the key in the first layout as it always
// did.
int XdoInput::fake_key(int keycode, bool down, useconds_t delay) {
  if (!layouts_) layouts_ = count_layouts();
  if (*layouts_ != 1) {
    charcodemap_t key{};
    key.code = static_cast<KeyCode>(keycode);
    int modifiers = 0;
    return xdo_send_keysequence_window_list_do(xdo_.get(), CURRENTWINDOW, &key, 1, down ? 1 : 0,
                                               &modifiers, delay);
  }
  const Status sent = XTestFakeKeyEvent(xdo_->xdpy, static_cast<unsigned>(keycode),
                                        down ? True : False, CurrentTime);
  XFlush(xdo_->xdpy);
  if (delay > 0) usleep(delay);
  return sent != 0 ? XDO_SUCCESS : XDO_ERROR;
}

// The layouts (XKB groups) of the keymap, or 0 where the server cannot say.
int XdoInput::count_layouts() {
  if (xkb_event_base_ < 0) return 0;
  XkbDescPtr keyboard = XkbAllocKeyboard();
  if (keyboard == nullptr) return 0;
  int layouts = 0;
  if (XkbGetControls(xdo_->xdpy, XkbGroupsWrapMask, keyboard) == Success &&
      keyboard->ctrls != nullptr) {
    layouts = keyboard->ctrls->num_groups;
  }
  XkbFreeKeyboard(keyboard, 0, True);
  return layouts;
}

Result<XdoInput::Keycode> XdoInput::keycode_for(std::uint32_t keysym) {
  if (const auto lent = loans_.find(keysym)) return Keycode{*lent, true, false};
  if (!mapping_.loaded() || mapping_stale_) read_mapping();
  if (const auto plain = mapping_.plain_keycode(keysym)) return Keycode{*plain, false, false};
  // The mapping is read again before lending: another client may have bound the keysym or
  // taken a keycode that was empty.
  read_mapping();
  if (const auto plain = mapping_.plain_keycode(keysym)) return Keycode{*plain, false, false};
  auto spare = loans_.pick(mapping_);
  if (!spare) return fail(std::move(spare).error());
  KeySym bound[] = {keysym};
  XChangeKeyboardMapping(xdo_->xdpy, *spare, 1, bound, 1);
  mapping_.set(*spare, keysym);
  loans_.lend(keysym, *spare);
  return Keycode{*spare, true, true};
}

void XdoInput::give_back(std::uint32_t keysym) {
  const auto keycode = loans_.give_back(keysym);
  if (!keycode) return;
  mapping_.set(*keycode, 0);
  if (watch_->lost()) return;
  KeySym nothing[] = {NoSymbol};
  XChangeKeyboardMapping(xdo_->xdpy, *keycode, 1, nothing, 1);
  XFlush(xdo_->xdpy);
}

void XdoInput::read_mapping() {
  int min_keycode = 0;
  int max_keycode = 0;
  XDisplayKeycodes(xdo_->xdpy, &min_keycode, &max_keycode);
  int per_keycode = 0;
  KeySym* keysyms = XGetKeyboardMapping(xdo_->xdpy, static_cast<KeyCode>(min_keycode),
                                        max_keycode - min_keycode + 1, &per_keycode);
  if (keysyms == nullptr) return;
  mapping_stale_ = false;
  KeyboardMapping mapping{min_keycode, max_keycode, per_keycode, {}};
  const auto count = static_cast<std::size_t>(max_keycode - min_keycode + 1) * per_keycode;
  mapping.keysyms.assign(keysyms, keysyms + count);
  XFree(keysyms);
  mapping_ = std::move(mapping);
}

}  // namespace x11
