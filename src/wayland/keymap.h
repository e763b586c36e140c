#pragma once
// The keyboard a virtual keyboard announces: a keymap compiled with xkbcommon (the US one, the
// seat's, or either with spare keys bound for text), and our own record of its state. The
// compositor does not derive modifiers from a virtual keyboard's keys, so the state we keep here
// is what we tell it after each key.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "keys/keymap_search.h"
#include "support/error.h"
#include "support/unique_fd.h"

struct xkb_keymap;
struct xkb_state;

/// The serialised modifier state, as the virtual keyboard's `modifiers` request takes it.
struct ModifierMasks {
  std::uint32_t depressed = 0;
  std::uint32_t latched = 0;
  std::uint32_t locked = 0;
  std::uint32_t group = 0;
  friend bool operator==(const ModifierMasks&, const ModifierMasks&) = default;
};

/// An immutable compiled keymap and its text as xkbcommon writes it. Two keymaps that compile
/// alike have the same text, which is how a keymap the compositor sends back is recognised.
class Keymap {
 public:
  /// The evdev rules' pc105 model with the us layout, ignoring the XKB_DEFAULT_* environment so
  /// that a usage means the same key on every host.
  static Result<Keymap> us();
  /// xkbcommon's default keymap: the evdev rules with the XKB_DEFAULT_* environment honoured.
  static Result<Keymap> system_default();
  /// Compiles keymap text, as a compositor sends it.
  static Result<Keymap> from_text(std::string_view text);

  /// This keymap plus keys for `keysyms` on keycodes that hold nothing, each at the first level
  /// of a one-level key. Binds as many as there are free keycodes below 256 (beyond that, X
  /// clients cannot see them) and fails when there is none. The second member is how many of
  /// `keysyms`, from the front, got a key.
  [[nodiscard]] Result<std::pair<Keymap, std::size_t>> with_spare_keys(
      std::span<const std::uint32_t> keysyms) const;

  [[nodiscard]] xkb_keymap* get() const noexcept { return keymap_.get(); }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  /// The text in a fresh sealed memory file, and its size including the final NUL, for the
  /// virtual keyboard's `keymap` request.
  [[nodiscard]] Result<std::pair<UniqueFd, std::uint32_t>> keymap_file() const;

 private:
  struct Free {
    void operator()(xkb_keymap* p) const noexcept;
  };
  static Result<Keymap> adopt(xkb_keymap* compiled, std::string_view what);
  Keymap() = default;

  std::shared_ptr<xkb_keymap> keymap_;
  std::string text_;
};

/// The state of a keyboard with `keymap`, as its keys went down and up.
class KeymapState {
 public:
  /// The state of the keyboard with nothing held.
  static Result<KeymapState> fresh(std::shared_ptr<const Keymap> keymap);
  KeymapState(KeymapState&&) noexcept = default;
  KeymapState& operator=(KeymapState&&) noexcept = default;

  /// Records a press or release of a Linux key code. Returns the modifier masks afterwards.
  ModifierMasks update(std::uint32_t evdev_key, bool down);
  /// Keys are read in `layout` from now on; nullopt gives the choice back to the keys (a group
  /// switch key). Returns the masks afterwards.
  ModifierMasks use_layout(std::optional<std::uint32_t> layout);
  /// Forgets every pressed key, lock and chosen layout.
  void reset();
  [[nodiscard]] ModifierMasks masks() const;
  /// The locks and the layout, as the keymap search takes them.
  [[nodiscard]] keyboard_layout::LockedState locked() const;
  [[nodiscard]] const std::shared_ptr<const Keymap>& keymap() const noexcept { return keymap_; }

 private:
  struct Free {
    void operator()(xkb_state* p) const noexcept;
  };
  KeymapState() = default;

  std::shared_ptr<const Keymap> keymap_;
  std::unique_ptr<xkb_state, Free> state_;
  std::optional<std::uint32_t> layout_;
};
