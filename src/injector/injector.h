#pragma once
// The seam between sessions and the host: every input message ends in one call here.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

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

/// Whether an input call may wait: for the input layer while another caller's call holds it, for
/// the key delay after an earlier key event, or for a desktop whose answer may be slow to come.
/// The desktop's ordinary answer to what the call sends is not waiting.
enum class Waiting : std::uint8_t {
  /// As long as it takes.
  Allowed,
  /// Not at all: a call that would have to wait does nothing and says so (Injected::made). For
  /// a thread that serves other pages too, which then makes the call again where it may wait.
  No,
};

/// What an input call did.
struct Injected {
  /// False only under Waiting::No, for a call that would have had to wait: nothing was sent and
  /// nothing changed.
  bool made = true;
  /// The key delay after the call's last key event runs until then; the epoch when it sent none.
  /// The caller handles its next message no earlier. Other callers' key events keep the delay
  /// without being told: the injector holds them back.
  std::chrono::steady_clock::time_point settled{};
};

/// One instance per process, shared by every session. Every operation may be called concurrently
/// from several threads; implementations serialise their own state. Calls block while the host
/// works (a clipboard read waits for its owner, a text for its keys); the input calls take a
/// Waiting that bounds how long, so that a caller on a thread serving other pages can make them
/// in place.
class Injector {
 public:
  virtual ~Injector() = default;
  /// Puts the pointer at fractions (0..1) of the main display.
  virtual Result<Injected> mouse_move(float x, float y, Waiting waiting) = 0;
  /// Moves to (x, y), then presses (down) or releases the button there.
  virtual Result<Injected> mouse_button(PointerButton button, bool down, float x, float y,
                                        Waiting waiting) = 0;
  /// Scrolls by dx, dy notches (positive: right, down); (x, y) is where the page saw the event.
  virtual Result<Injected> mouse_wheel(float dx, float dy, float x, float y, Waiting waiting) = 0;
  /// Makes the host's modifiers match `mods`, then presses or releases the key of a HID usage.
  /// No other key event reaches the host within the key delay after each key event it sends.
  virtual Result<Injected> key(std::uint32_t hid_usage, bool down, KeyMods mods,
                               Waiting waiting) = 0;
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
  /// Waits as long as it takes.
  virtual Result<void> release_all() = 0;
  /// Stops input for good, for a process about to end: once it returns, calls that were waiting
  /// and every later call that would press, move or scroll fail, so nothing can be pressed after
  /// the release_all that follows. Releases still go out. Idempotent.
  virtual Result<void> shutdown() = 0;

  /// The key mode in force: the one asked for, or the default where the host cannot give it.
  [[nodiscard]] virtual KeyMode key_mode() const noexcept { return KeyMode::Us; }
};
