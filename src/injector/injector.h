#pragma once
// The seam between sessions and the host: every input message ends in one call here.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "injector/key_mode.h"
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

/// One instance per process, shared by every session. Every operation may be called concurrently
/// from several threads; implementations serialise their own state. Calls block while the host
/// works (a key call sleeps for the key delay), so callers keep them off the I/O threads.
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
  virtual Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) = 0;
  /// Types `characters` (as characters_to_type gives them) exactly, whatever the host's layout
  /// and key mode: each character by the key and modifiers that produce it in the host's current
  /// layout, else through a key bound to it for the moment; "\n" as Return, "\t" as Tab. The
  /// modifiers the pages hold (as flags or as keys) are lifted around each character and put back
  /// after it. Each character is one critical section with the key calls: no other key event
  /// comes between its events. Stops before the next character once `stop` is requested, or a
  /// release_all or shutdown began after this call did, and then returns success; nothing stays
  /// pressed or bound. A character that cannot be typed at all fails the call where it stands.
  virtual Result<void> type_text(std::u32string_view characters, std::stop_token stop) = 0;
  /// Puts UTF-8 text on the host clipboard.
  virtual Result<void> clip_set_text(std::string_view text) = 0;
  /// Reads the host clipboard as UTF-8 text.
  virtual Result<std::string> clip_get_text() = 0;
  /// Releases every button, key and modifier this injector holds and forgets wheel fractions.
  virtual Result<void> release_all() = 0;
  /// Stops input for good, for a process about to end: once it returns, calls that were waiting
  /// and every later call that would press, move or scroll fail, so nothing can be pressed after
  /// the release_all that follows. Releases still go out. Idempotent.
  virtual Result<void> shutdown() = 0;

  /// The key mode in force: the one asked for, or the default where the host cannot give it.
  [[nodiscard]] virtual KeyMode key_mode() const noexcept { return KeyMode::Us; }

  /// The pointer calls again, made only if they can finish at once: nobody else in the middle of
  /// a call, nothing that sleeps. nullopt means nothing was done and the caller makes the plain
  /// call instead. Lets the caller skip the hand-over to a thread that may block.
  virtual std::optional<Result<void>> try_mouse_move(float x, float y);
  virtual std::optional<Result<void>> try_mouse_button(PointerButton button, bool down, float x,
                                                       float y);
  virtual std::optional<Result<void>> try_mouse_wheel(float dx, float dy, float x, float y);
};
