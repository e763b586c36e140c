#pragma once
// A clipboard owner on a Wayland compositor that misbehaves on purpose, over data-control: for
// the paths wl-copy cannot take.

#include <memory>
#include <string>

namespace testing_support {

class ScriptedClipboardOwner {
 public:
  enum class Mode {
    Endless,  // answers every paste with text that never ends
    Silent,   // takes every paste and never writes or closes
  };
  /// Connects to the socket at `socket_path` and makes itself the selection's owner, offering
  /// text/plain;charset=utf-8. Throws std::runtime_error when the compositor lacks data-control.
  ScriptedClipboardOwner(const std::string& socket_path, Mode mode);
  ~ScriptedClipboardOwner();
  ScriptedClipboardOwner(const ScriptedClipboardOwner&) = delete;
  ScriptedClipboardOwner& operator=(const ScriptedClipboardOwner&) = delete;

  /// How many bytes the pastes have taken so far.
  [[nodiscard]] std::size_t bytes_taken() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace testing_support
