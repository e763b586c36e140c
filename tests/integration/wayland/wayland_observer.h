#pragma once
// Watches a Wayland compositor from a client of its own: one overlay surface covering each
// output (a fullscreen window where the compositor has no layer shell), the first with the
// keyboard focus, recording what the seat delivers in order.

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

/// Where the pointer is: the output under it and the position on that output, in logical units.
struct PointerSpot {
  std::string output;
  double x = 0;
  double y = 0;
};

class WaylandObserver {
 public:
  /// Logical x, y, width and height of an output, by output name.
  using Layout = std::map<std::string, std::array<int, 4>>;
  /// Connects to the socket at `socket_path` and waits (up to 15 s) until the outputs are placed
  /// as `layout` says and a surface covers each. Throws std::runtime_error otherwise.
  WaylandObserver(const std::string& socket_path, const Layout& layout);
  ~WaylandObserver();
  WaylandObserver(const WaylandObserver&) = delete;
  WaylandObserver& operator=(const WaylandObserver&) = delete;

  /// Whether the seat has a pointer and a keyboard that this client listens to.
  [[nodiscard]] bool has_pointer_and_keyboard() const;
  /// The pointer's last position; nullopt before the pointer entered a surface.
  [[nodiscard]] std::optional<PointerSpot> pointer() const;
  /// Every event so far, one line each, in order:
  ///   "button 272 down", "button 272 up",
  ///   "scroll vertical 1" (one discrete step down; -1 up), "scroll horizontal -1",
  ///   "key A down shift", "key c up ctrl" (the keysym as the client's keymap state reads it,
  ///   then the active modifiers among shift, ctrl, alt, logo).
  [[nodiscard]] std::vector<std::string> events() const;
  /// Lines of events() that start with `prefix`.
  [[nodiscard]] std::vector<std::string> events_starting(const std::string& prefix) const;
  /// The text the key presses typed, as the client's keymap state reads each (Return as "\n");
  /// keys that type nothing (modifiers) add nothing.
  [[nodiscard]] std::string typed() const;
  /// The keymap the seat last announced, as xkbcommon writes it; empty before the first.
  [[nodiscard]] std::string keymap() const;
  /// How many keymaps the seat announced so far.
  [[nodiscard]] std::size_t keymaps_seen() const;
  /// The modifiers the client currently sees active, e.g. "shift,ctrl"; empty when none.
  [[nodiscard]] std::string modifiers() const;
  /// Keys the client sees held, by key code.
  [[nodiscard]] std::size_t keys_down() const;
  [[nodiscard]] std::size_t buttons_down() const;
  /// Stops reading from the compositor, as a busy application does, until reading is resumed;
  /// what the compositor sends meanwhile waits in the socket.
  void hold_reading(bool held);
  /// Polls `holds` until it is true or the deadline passes.
  bool wait_until(const std::function<bool()>& holds,
                  std::chrono::milliseconds deadline = std::chrono::seconds(5)) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace testing_support
