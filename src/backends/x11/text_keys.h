#pragma once
// Typing characters of a text on the X server's own layout: each character by the key and the
// modifier keys that produce it in the current layout and lock state, else through a spare
// keycode bound to it for a moment.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "keys/keycode_loans.h"
#include "support/error.h"

struct _XDisplay;
struct xkb_context;
namespace keyboard_layout {
class KeymapSearch;
}

/// One key event of a character: press or release `keycode` with the keyboard in `layout`.
using SendTextKey = std::function<Result<void>(int keycode, bool down, std::uint32_t layout)>;

/// The keyboard knowledge and the spare-key bindings of text typing on one X connection. Not
/// thread-safe: the input layer's lock covers it, and it uses the layer's connection only then.
class TextKeys {
 public:
  /// How long a spare keycode keeps a binding after its last key event before it is bound again
  /// or undone: clients look keycodes up when they read the event, after the MappingNotify that
  /// a later binding sends may already have reached them.
  static constexpr std::chrono::milliseconds kBindingHold{200};
  /// At most this many spare keycodes carry characters at once.
  static constexpr std::size_t kMaxSpareKeys = 16;

  /// Uses `display` (not owned) for the keymap, the keyboard state and the bindings.
  explicit TextKeys(_XDisplay* display);
  ~TextKeys();
  TextKeys(const TextKeys&) = delete;
  TextKeys& operator=(const TextKeys&) = delete;

  /// Looks at an event read from the connection (an XEvent): a keyboard mapping or layout change
  /// made by anyone but these bindings makes the keymap be read again before the next character.
  void note_event(const void* xevent);

  /// Types `c` with nothing of ours pressed: the keys the keymap search finds, else a spare
  /// keycode bound to it. Returns nullopt once typed, or the time to wait before a spare keycode
  /// may take a new binding (nothing was sent then). `mapping` is the current core mapping and
  /// is kept up to date with the bindings; keycodes lent in `loans` are left alone.
  Result<std::optional<std::chrono::milliseconds>> type(char32_t c, KeyboardMapping& mapping,
                                                        const KeycodeLoans& loans,
                                                        const SendTextKey& send);

  /// Undoes the bindings whose hold has passed, or every binding when `now`. Returns how long
  /// until the next remaining binding may be undone; zero when none is left.
  std::chrono::milliseconds unbind(bool now, KeyboardMapping& mapping);

 private:
  struct Spare {
    int keycode;
    std::uint32_t keysym;  // 0: unbound
    std::chrono::steady_clock::time_point last_used;
  };
  Result<void> ensure_keymap();
  [[nodiscard]] bool is_spare(int keycode) const;
  /// Whether keycodes first..first+count-1 are all spare keycodes of ours.
  [[nodiscard]] bool spares_cover(int first, int count) const;
  void bind(Spare& spare, std::uint32_t keysym, KeyboardMapping& mapping);

  _XDisplay* display_;
  int xkb_event_base_ = -1;
  bool xkb_ready_ = false;
  xkb_context* context_ = nullptr;
  struct Keymap;
  std::unique_ptr<Keymap> keymap_;  // null until read, and after a change
  std::vector<Spare> spares_;
};
