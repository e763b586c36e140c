#pragma once
// A private GNOME-like Wayland session for one test: its own D-Bus session bus, PipeWire, headless
// mutter with two virtual monitors, and a stand-in for the desktop portal that answers the
// RemoteDesktop and ScreenCast calls by forwarding them to mutter's own remote-desktop API, as the
// GNOME portal backend does once the user has agreed. No dialog: consent is a switch.
//
// Every process runs as the unprivileged user `nobody` when the tests run as root, in a fresh
// runtime directory, each started with a parent-death signal so that none outlives the test
// binary even when it crashes, and each stopped by PID. The bus admits any user, so a stub
// running as the test's user reaches it.
//
// What mutter does here that a backend must live with: the seat has no keyboard before the first
// key event and no pointer before the first pointer event, and the event that creates the device
// reaches no client; the keymap is us (without gnome-shell nothing sets another).

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "wayland/wayland_observer.h"

namespace testing_support {

class HeadlessMutter {
 public:
  struct Options {
    /// Whether mutter starts Xwayland; env() then sets DISPLAY and XAUTHORITY.
    bool xwayland = false;
    /// The RemoteDesktop version the portal reports: 1 (no persistence) or 2 (persist_mode and
    /// restore_token on SelectDevices, a restore_token in Start's results).
    unsigned portal_version = 1;
    /// Consent refused from the start (Start answers response 1 and the session ends).
    bool refuse = false;
    /// How long the "dialog" takes before Start answers.
    std::chrono::milliseconds start_delay{0};
    /// The dialog's "Allow remote interaction" switch: off, Start shares the screen and answers
    /// devices 0 (and, on version 2, a restore token of that grant).
    bool interaction = true;
    /// Monitor changes drop the streams without a word, as mutter 48 does (mutter 43 ends the
    /// session and the portal sends Closed).
    bool silent_stream_loss = false;
  };

  /// Starts the bus, PipeWire, mutter and the portal stand-in, and waits until each is ready.
  /// Throws std::runtime_error, with the logs so far, when one does not come up within 20 s.
  explicit HeadlessMutter(Options options);
  HeadlessMutter() : HeadlessMutter(Options{}) {}
  ~HeadlessMutter();
  HeadlessMutter(const HeadlessMutter&) = delete;
  HeadlessMutter& operator=(const HeadlessMutter&) = delete;

  /// What a stub in this session needs: XDG_RUNTIME_DIR, WAYLAND_DISPLAY,
  /// DBUS_SESSION_BUS_ADDRESS, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=GNOME; DISPLAY and
  /// XAUTHORITY set to Xwayland's with Options::xwayland, else removed.
  [[nodiscard]] EnvChanges env() const;
  [[nodiscard]] std::string socket_path() const { return runtime_dir_ + "/wayland-0"; }
  [[nodiscard]] std::string bus_address() const { return "unix:path=" + runtime_dir_ + "/bus"; }
  /// Xwayland's display (":N"); empty without Options::xwayland.
  [[nodiscard]] const std::string& x_display() const { return x_display_; }

  // The monitors: Meta-0 1280x720 at (0, 0) and Meta-1 1024x768 at (1280, 0), scale 1; the
  // layout box is 2304x768, and the strip below Meta-0 (y 720 to 768) belongs to no monitor.
  // The portal's streams come in this order, with these positions and sizes.
  static constexpr std::array<int, 4> kFirstMonitor{0, 0, 1280, 720};
  static constexpr std::array<int, 4> kSecondMonitor{1280, 0, 1024, 768};
  /// The layout as WaylandObserver expects it.
  [[nodiscard]] static WaylandObserver::Layout layout() {
    return {{"Meta-0", kFirstMonitor}, {"Meta-1", kSecondMonitor}};
  }

  // --- the portal stand-in's switches, effective for the next Start
  void refuse_consent(bool refuse);
  void set_start_delay(std::chrono::milliseconds delay);
  void allow_interaction(bool allowed);
  /// Off: Start returns its request and never answers it, as the real portal without PipeWire.
  void answer_start(bool answers);
  void drop_streams_silently(bool silent);
  /// A restore token the portal resumes as a grant of `devices` (1 keyboard, 2 pointer).
  [[nodiscard]] std::string keep_grant(unsigned devices);
  /// Forgets every session's streams now and tells nobody; keys and buttons still go through.
  /// Returns how many sessions had streams.
  unsigned drop_streams();
  /// Ends every portal session as a user would from the sharing indicator: the portal emits
  /// Session.Closed and mutter's session stops. Returns how many sessions were open.
  unsigned revoke();
  struct PortalCounts {
    unsigned sessions = 0;  // open portal sessions
    unsigned prompts = 0;   // Starts that would have shown the dialog (not restored by a token)
  };
  [[nodiscard]] PortalCounts portal_counts() const;
  /// What the stand-in did, one line each: "created PATH", "devices 3 persist 2",
  /// "started PATH devices=3 streams=2", "refused PATH", "start failed: WHY", "closed PATH",
  /// "start unanswered PATH", "streams dropped PATH".
  [[nodiscard]] std::vector<std::string> portal_events() const;
  /// Waits until the stand-in logged a line starting with `prefix`.
  bool wait_for_portal_event(const std::string& prefix,
                             std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

  /// Moves the monitors to the places `layout` gives them (their sizes stay), as the user would
  /// in the display settings. Throws std::runtime_error when mutter refuses.
  void arrange_monitors(const WaylandObserver::Layout& layout) const;

  // --- faults
  void kill_compositor();  // SIGKILL, as a crash would
  void kill_pipewire();
  void kill_portal();
  /// Stops the portal (SIGSTOP) or lets it go on (SIGCONT): calls to it wait, unanswered.
  void pause_portal(bool paused);

  /// Everything the session's processes wrote, for a failing test's message.
  [[nodiscard]] std::string logs() const;

 private:
  std::unique_ptr<Process> spawn(const std::vector<std::string>& command,
                                 const std::vector<std::string>& env = {}) const;
  [[nodiscard]] std::string control(const std::string& method,
                                    const std::vector<std::string>& args = {}) const;
  /// A control method without arguments that answers with a count.
  unsigned control_count(const std::string& method);

  Options options_;
  std::string dir_;          // home, configuration, the stand-in's copy and the runtime directory
  std::string runtime_dir_;  // XDG_RUNTIME_DIR, owned by the session's user
  std::string x_display_;
  std::string x_authority_;
  bool as_nobody_ = false;
  unsigned uid_ = 0;
  unsigned gid_ = 0;
  std::unique_ptr<Process> bus_;
  std::unique_ptr<Process> pipewire_;
  std::unique_ptr<Process> mutter_;
  std::unique_ptr<Process> portal_;
};

}  // namespace testing_support
