#pragma once
// The seam between sessions and the host: every input message ends in one call here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "injector/injector_owner.h"
#include "keys/key_mode.h"
#include "support/error.h"

enum class PointerButton : std::uint8_t { Left, Right, Middle };

/// "Left", "Right" or "Middle": the text form logs use.
std::string_view to_string(PointerButton button) noexcept;

/// The modifier state a key event asks the host to have.
struct KeyMods {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool meta = false;
  friend bool operator==(const KeyMods&, const KeyMods&) = default;
};

/// "KeyMods { shift: true, ctrl: false, alt: false, meta: false }"
std::string debug_string(const KeyMods& mods);

/// What a key call for a usage without a key fails with.
Error no_key_error(std::uint32_t hid_usage);

/// One instance per process, owned by the desktop loop (injector/desktop_loop.h): every call is
/// made on that loop's one thread, so implementations keep their state without locks. The
/// clipboard calls are the exception: they may block on a slow owner for seconds, so they are
/// made on the clipboard's own worker, one at a time, and touch nothing the other calls do.
class Injector {
 public:
  virtual ~Injector() = default;
  /// Puts the pointer at fractions (0..1) of the main display.
  virtual Result<void> mouse_move(float x, float y) = 0;
  /// Moves to (x, y), then presses (down) or releases the button there.
  virtual Result<void> mouse_button(PointerButton button, bool down, float x, float y) = 0;
  /// Scrolls by dx, dy notches (positive: right, down); (x, y) is where the page saw the event.
  virtual Result<void> mouse_wheel(float dx, float dy, float x, float y) = 0;
  /// Makes the host's modifiers match `mods`, then presses or releases the key of a HID usage.
  /// Its events keep the key delay between them; the owner waits, before the call, until
  /// keys_open_at().
  virtual Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) = 0;
  /// Whether `hid_usage` has a key in the key mode in force. Depends on nothing that changes
  /// after construction, so any thread may ask: a session refuses a usage without a key without
  /// handing it to the desktop loop.
  [[nodiscard]] virtual bool has_key(std::uint32_t /*hid_usage*/) const noexcept { return true; }
  /// No key event may reach the host before then: the key delay after the last one went out.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point keys_open_at() const noexcept {
    return {};
  }

  // A text (as characters_to_type gives it) is typed a character at a time by the owner, which
  // lets other pages' input in between two characters: begin_text, then type_character for each
  // character, pausing text_pause() after each, then end_text until it reports nothing left.
  // Each character goes out by the key and modifiers that produce it in the host's current
  // layout, else through a key bound to it for the moment; "\n" as Return, "\t" as Tab. The
  // modifiers the pages hold (as flags or as keys) are lifted around each character and put back
  // after it. A text stops before its next character once a release_all or shutdown began after
  // it did (interruptions() tells), and nothing stays pressed or bound.

  /// Refuses a whole text before any of it is typed, where the host can tell up front.
  virtual Result<void> begin_text(std::u32string_view characters) = 0;
  /// Types rest.front(). Returns nullopt once typed, or how long to wait before trying the same
  /// character again (nothing was sent).
  virtual Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) = 0;
  /// The pause after each typed character before the next one.
  [[nodiscard]] virtual std::chrono::milliseconds text_pause() const noexcept {
    return std::chrono::milliseconds{0};
  }
  /// Undoes what typing changed on the host: all of it when `now`, else what may be undone
  /// already. Returns how long until the rest may be undone; zero when nothing is left.
  virtual Result<std::chrono::milliseconds> end_text(bool /*now*/) {
    return std::chrono::milliseconds{0};
  }
  /// The error a text stops with when its character `index` (0-based) of `count` fails; the
  /// failure itself is its cause.
  [[nodiscard]] virtual std::string text_failure(std::size_t index, std::size_t count) const;
  /// How many release_all and shutdown calls have begun: a text stops when it changes.
  [[nodiscard]] virtual std::uint64_t interruptions() const noexcept = 0;

  /// Puts UTF-8 text on the host clipboard. On the clipboard's worker.
  virtual Result<void> clip_set_text(std::string_view text) = 0;
  /// Reads the host clipboard as UTF-8 text. On the clipboard's worker.
  virtual Result<std::string> clip_get_text() = 0;
  /// Releases every button, key and modifier this injector holds and forgets wheel fractions.
  virtual Result<void> release_all() = 0;
  /// Stops input for good, for a process about to end: every later call that would press, move,
  /// scroll or type fails, so nothing can be pressed after the release_all that follows.
  /// Releases still go out. Idempotent.
  virtual Result<void> shutdown() = 0;

  /// The key mode in force: the one asked for, or the default where the host cannot give it.
  [[nodiscard]] virtual KeyMode key_mode() const noexcept { return KeyMode::Us; }
  /// Set by the owner before the first call; nullptr once it has stopped, before it goes.
  virtual void set_owner(InjectorOwner* /*owner*/) {}
};
