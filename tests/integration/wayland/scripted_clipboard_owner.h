#pragma once
// Clipboard clients on a Wayland compositor, over data-control, for the paths wl-copy and
// wl-paste cannot take: an owner that misbehaves on purpose, and a paster that asks for many
// pastes at once and reads them when told.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class ScriptedClipboardOwner {
 public:
  enum class Mode {
    Endless,  // answers every paste with text that never ends
    Silent,   // takes every paste and never writes or closes
    Text,     // answers every paste with the text given, as a well-behaved owner does
  };
  /// Connects to the socket at `socket_path` and makes itself the selection's owner, offering
  /// text/plain;charset=utf-8; once this returns, the compositor has made it the selection. Throws
  /// std::runtime_error when the compositor lacks data-control.
  ScriptedClipboardOwner(const std::string& socket_path, Mode mode, std::string text = {});
  ~ScriptedClipboardOwner();
  ScriptedClipboardOwner(const ScriptedClipboardOwner&) = delete;
  ScriptedClipboardOwner& operator=(const ScriptedClipboardOwner&) = delete;

  /// How many bytes the pastes have taken so far.
  [[nodiscard]] std::size_t bytes_taken() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

/// Asks the selection's owner for many pastes at once and keeps the pipes unread until asked.
class ScriptedPaster {
 public:
  /// Connects to the socket at `socket_path`. Throws std::runtime_error when the compositor lacks
  /// data-control.
  explicit ScriptedPaster(const std::string& socket_path);
  ~ScriptedPaster();
  ScriptedPaster(const ScriptedPaster&) = delete;
  ScriptedPaster& operator=(const ScriptedPaster&) = delete;

  /// Asks for `count` pastes of the current selection as text/plain;charset=utf-8, reading none.
  /// Throws std::runtime_error when nobody owns the selection.
  void ask(std::size_t count);
  /// Reads paste number `index` to its end (or until it makes no progress for 10 s).
  std::string read(std::size_t index);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace testing_support
