#pragma once
// A private headless Wayland compositor for one test: sway with two outputs (the second at scale
// 2, with a gap between them), weston, which offers none of the wlroots protocols, or KWin with
// one virtual output. sway and weston run as the unprivileged user `nobody` when the tests run as
// root (sway refuses root); KWin runs as the test's own user, since it grants fake input by
// reading a client's /proc/PID/exe, which it can only do for its own user's processes. Each in a
// fresh runtime directory, stopped by PID.

#include <chrono>
#include <memory>
#include <string>

#include "support/process.h"

namespace testing_support {

class HeadlessCompositor {
 public:
  enum class Kind { Sway, Weston, Kwin };

  /// Starts the compositor and waits until its socket accepts clients. Throws std::runtime_error
  /// when it does not come up within 15 s. `config` is added to sway's configuration (e.g.
  /// "input * xkb_layout de"); for KWin it is the keyboard layout list of its kxkbrc (e.g. "de").
  /// KWin offers fake input to the stub under test only with `grant_fake_input`: a desktop entry
  /// naming its executable is then in KWin's XDG_DATA_DIRS before it starts.
  explicit HeadlessCompositor(Kind kind = Kind::Sway, const std::string& config = {},
                              bool grant_fake_input = true);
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
  // The KWin layout: one virtual output, Virtual-0, 1280x720 at (0, 0).
  static constexpr int kKwinWidth = 1280;
  static constexpr int kKwinHeight = 720;

 private:
  std::string dir_;          // holds the config and the runtime directory
  std::string runtime_dir_;  // XDG_RUNTIME_DIR, owned by the compositor's user
  std::string socket_name_;
  std::unique_ptr<Process> process_;
};

}  // namespace testing_support
