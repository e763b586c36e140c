#pragma once
// A desktop the real binary injects into, for the scenarios that mean the same on every backend:
// a private display server (Xvfb, a headless sway, a headless KWin, a headless GNOME session with
// its portal stand-in), what the stub needs to reach it, and a client of its own that reports what
// reaches it in one vocabulary.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"

namespace testing_support {

class DesktopUnderTest {
 public:
  enum class Kind { X11, Sway, Kwin, Gnome };

  /// An output's place in the desktop's global (logical) coordinates.
  struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };

  /// Starts the display server and its observer. Throws std::runtime_error when either does not
  /// come up.
  static std::unique_ptr<DesktopUnderTest> start(Kind kind);
  virtual ~DesktopUnderTest() = default;

  /// What the stub needs to inject into this desktop.
  [[nodiscard]] virtual EnvChanges env() const = 0;
  /// The start of the line the stub logs once its backend here is ready.
  [[nodiscard]] virtual std::string ready_line() const = 0;
  /// Whether the stub can type characters the desktop's keymap lacks (it adds keys for them).
  [[nodiscard]] virtual bool adds_keys() const = 0;
  /// Whether a logo (Super) key press reaches clients; GNOME's compositor keeps it (its overlay
  /// key), and clients see only the modifier on the keys pressed with it.
  [[nodiscard]] virtual bool logo_key_reaches_clients() const { return true; }
  /// Where the outputs lie; their bounding box is what a page's fractions span.
  [[nodiscard]] virtual std::vector<Rect> outputs() const = 0;

  /// Whether the observer can see the stub's input (on Wayland: the seat has its devices).
  [[nodiscard]] virtual bool sees_input() = 0;
  /// The pointer in global coordinates; nullopt before the observer has seen it.
  [[nodiscard]] virtual std::optional<std::pair<double, double>> pointer() = 0;
  /// Button events in order: "left down", "right up", "middle down".
  [[nodiscard]] virtual std::vector<std::string> button_events() = 0;
  /// Wheel notches in order: "vertical 1" (down), "vertical -1" (up), "horizontal 1" (right).
  [[nodiscard]] virtual std::vector<std::string> notches() = 0;
  /// Key events in order: "key A down shift", "key c up ctrl" (the keysym as the key state
  /// selects it, then the modifiers active before the event among shift, ctrl, alt, logo).
  [[nodiscard]] virtual std::vector<std::string> key_events() = 0;
  /// The text the key presses typed, UTF-8 (Return as "\n").
  [[nodiscard]] virtual std::string typed() = 0;
  [[nodiscard]] virtual std::size_t keys_down() = 0;
  [[nodiscard]] virtual std::size_t buttons_down() = 0;
  /// Active modifiers, e.g. "ctrl,alt"; empty when none.
  [[nodiscard]] virtual std::string modifiers() = 0;
  /// The desktop's keymap as clients read it: equal before and after means none is left changed.
  [[nodiscard]] virtual std::string keymap() = 0;

  /// Polls `holds` until it is true or the deadline passes.
  static bool wait_until(const std::function<bool()>& holds,
                         std::chrono::milliseconds deadline = std::chrono::seconds(5));
};

/// The key events a GNOME observer saw, without the Shift the stub presses and releases right
/// after its portal session starts (mutter creates the session's keyboard at its first event).
std::vector<std::string> without_waking_shift(std::vector<std::string> keys);

}  // namespace testing_support
