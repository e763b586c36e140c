#pragma once
// Which key, in which layout and with which modifier keys held, types a given character in a
// keymap: the search that lets text come out exactly on any layout. Works on an xkbcommon keymap,
// whichever way the backend got it (from the X server, from a Wayland seat).

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

struct xkb_keymap;
struct xkb_state;

namespace keyboard_layout {

/// xkbcommon keycodes: Linux key codes plus 8, the X11 keycodes of an evdev server.
using Keycode = std::uint32_t;

/// The keys to press for one character: the modifier keys first, in order, then the key; their
/// releases in the opposite order. `layout` is the layout (group) the key must be read in.
struct Stroke {
  Keycode keycode = 0;
  std::uint32_t layout = 0;
  std::vector<Keycode> modifier_keys;
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

/// What the keyboard holds while nothing of ours is pressed: the locked modifiers (Caps Lock,
/// Num Lock) and the active layout. The search keeps them as they are.
struct LockedState {
  std::uint32_t locked_mods = 0;
  std::uint32_t layout = 0;
  friend bool operator==(const LockedState&, const LockedState&) = default;
};

/// The keysym a character is bound to when no key of the keymap types it: "\n" and "\t" are
/// Return and Tab, Latin-1 is its code point, others the legacy keysym or U+ form.
std::uint32_t keysym_for_character(char32_t c) noexcept;

/// Not thread-safe; cheap to keep, rebuilt when the keymap changes.
class KeymapSearch {
 public:
  /// Takes a reference of `keymap`.
  explicit KeymapSearch(xkb_keymap* keymap);
  ~KeymapSearch();
  KeymapSearch(KeymapSearch&&) noexcept;
  KeymapSearch& operator=(KeymapSearch&&) noexcept;

  /// The stroke that types `c` with `state` kept: the fewest modifier keys (only Shift, Level3
  /// and Level5 keys; Control, Alt, locks and group keys are never used), the active layout before
  /// the others, the lowest keycode. A key whose symbol is a dead key, a keypad key, or a key with
  /// more than one symbol at that level never counts. "\n" is Return and "\t" Tab. nullopt when
  /// no key types it: the caller binds a spare key to keysym_for_character(c).
  std::optional<Stroke> find(char32_t c, LockedState state);

  /// The keycode of a key that gives `keysym` at its first level in the first layout; for
  /// callers that press a named key (a modifier) by its symbol.
  [[nodiscard]] std::optional<Keycode> keycode_of(std::uint32_t keysym) const;

  [[nodiscard]] xkb_keymap* keymap() const noexcept { return keymap_; }

 private:
  struct Combo {
    std::vector<Keycode> keys;
    std::uint32_t mods = 0;
  };
  std::optional<Stroke> search(char32_t c, LockedState state);
  bool reaches(Keycode keycode, std::uint32_t layout, std::uint32_t level, const Combo& combo,
               LockedState state);

  xkb_keymap* keymap_ = nullptr;
  xkb_state* scratch_ = nullptr;
  std::vector<Combo> combos_;  // ordered by the number of keys
  struct CacheKey {
    char32_t c;
    LockedState state;
    friend bool operator==(const CacheKey&, const CacheKey&) = default;
  };
  struct CacheHash {
    std::size_t operator()(const CacheKey& key) const noexcept;
  };
  std::unordered_map<CacheKey, std::optional<Stroke>, CacheHash> cache_;
};

}  // namespace keyboard_layout
