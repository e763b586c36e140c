#pragma once
// A private headless Wayland compositor for one test: sway with two outputs (the second at scale
// 2, with a gap between them), or weston, which offers none of the wlroots protocols. Run as the
// unprivileged user `nobody` when the tests run as root (sway refuses root), in a fresh runtime
// directory, and stopped by PID.

#include <chrono>
#include <memory>
#include <string>

#include "support/process.h"

namespace testing_support {

class HeadlessCompositor {
 public:
  enum class Kind { Sway, Weston };

  /// Starts the compositor and waits until its socket accepts clients. Throws std::runtime_error
  /// when it does not come up within 15 s. `config` is added to sway's configuration (e.g.
  /// "input * xkb_layout de").
  explicit HeadlessCompositor(Kind kind = Kind::Sway, const std::string& config = {});
  ~HeadlessCompositor();
  HeadlessCompositor(const HeadlessCompositor&) = delete;
  HeadlessCompositor& operator=(const HeadlessCompositor&) = delete;

  /// What a client of this compositor needs: XDG_RUNTIME_DIR, WAYLAND_DISPLAY and
  /// XDG_SESSION_TYPE=wayland set; DISPLAY removed.
  [[nodiscard]] EnvChanges env() const;
  /// The full path of the compositor's socket.
  [[nodiscard]] std::string socket_path() const { return runtime_dir_ + "/" + socket_name_; }
  /// Ends the compositor at once (SIGKILL), as a crash would.
  void kill();
  /// Runs swaymsg against this sway (e.g. {"create_output"}); the exit status.
  int swaymsg(const std::vector<std::string>& command) const;

  // The sway layout: HEADLESS-1 1280x800 at (0, 0); HEADLESS-2 1600x1000 at scale 2, so
  // 800x500 logical, at (1400, 0). The layout box is 2200x800 with a gap at x 1280 to 1400.
  static constexpr int kLayoutWidth = 2200;
  static constexpr int kLayoutHeight = 800;
  static constexpr int kSecondOutputX = 1400;

 private:
  std::string dir_;          // holds the config and the runtime directory
  std::string runtime_dir_;  // XDG_RUNTIME_DIR, owned by the compositor's user
  std::string socket_name_;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
