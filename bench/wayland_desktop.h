#pragma once
// The Wayland desktops the integration tests start (headless sway, KWin, and mutter with
// PipeWire and the portal stand-in), for the benches: one running desktop with an observer on
// it, the stub under test started there, and a reference client that moves the pointer through
// the same protocol in a process of its own.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_figures.h"
#include "reference_command.h"
#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "wayland/wayland_observer.h"

namespace testing_support {
class HeadlessCompositor;
class HeadlessMutter;
}  // namespace testing_support

namespace bench {

enum class DesktopKind { Sway, Kwin, Mutter };

inline constexpr DesktopKind kAllDesktops[] = {DesktopKind::Sway, DesktopKind::Kwin,
                                               DesktopKind::Mutter};

const char* desktop_name(DesktopKind kind);

/// Why this desktop cannot run here (its compositor or a helper is not installed), or nullopt.
std::optional<std::string> desktop_missing(DesktopKind kind);

/// A bench's main: `measure` on every desktop that can run here, each skipped with a line when
/// it cannot, and the verdict over those measured; "not measured" when one throws. Returns the
/// exit status, 0 even when a goal is not met.
int run_on_every_desktop(bool (*measure)(DesktopKind kind));

class WaylandDesktop {
 public:
  /// Starts the desktop and an observer on it; throws std::runtime_error when either fails.
  explicit WaylandDesktop(DesktopKind kind);
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  [[nodiscard]] DesktopKind kind() const { return kind_; }
  [[nodiscard]] testing_support::EnvChanges env() const;
  [[nodiscard]] testing_support::WaylandObserver& observer() { return *observer_; }
  /// The output every bench move stays on, as the observer names it.
  [[nodiscard]] const std::string& first_output() const { return first_output_; }

  /// A page's move to pixel (x, y) of the first output, as fractions of the layout box; the
  /// fraction points at the pixel's centre so that no rounding on the way lands it next door.
  [[nodiscard]] std::string page_move(int x, int y) const;
  /// The reference client's move to the same pixel, in its protocol's units.
  [[nodiscard]] ReferenceCommand reference_move(int x, int y) const;
  /// Which protocol the reference client speaks here: "wlroots", "kwin" or "portal".
  [[nodiscard]] const char* reference_protocol() const;

  /// Pixels of the first output a bench moves over (a margin kept from its edges).
  static constexpr int kMoveWidth = 1200;
  static constexpr int kMoveHeight = 680;

 private:
  DesktopKind kind_;
  std::unique_ptr<testing_support::HeadlessCompositor> compositor_;
  std::unique_ptr<testing_support::HeadlessMutter> mutter_;
  std::unique_ptr<testing_support::WaylandObserver> observer_;
  std::string first_output_;
  int box_width_ = 0;
  int box_height_ = 0;
};

/// The stub under test (the binary STUB_BINARY names, else the one built here) on a desktop,
/// with one greeted page.
struct StubOnDesktop {
  testing_support::RunningStub stub;
  std::unique_ptr<testing_support::WsClient> page;
  std::string greeting;
  [[nodiscard]] pid_t pid() const { return stub.process->pid(); }
};
/// Starts it and reads the greeting; throws std::runtime_error when the greeting says that input
/// does not reach the desktop.
StubOnDesktop start_stub_on(const WaylandDesktop& desktop);

/// Answered only once every message the page sent before it is done.
void barrier(testing_support::WsClient& page);

/// The reference client (bench/wayland_reference_client) in a process of its own.
class ReferenceClient {
 public:
  /// Starts it on `desktop` and waits until its devices exist; throws std::runtime_error with its
  /// reason when it cannot.
  explicit ReferenceClient(const WaylandDesktop& desktop);
  ~ReferenceClient();
  ReferenceClient(const ReferenceClient&) = delete;
  ReferenceClient& operator=(const ReferenceClient&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  void send(const ReferenceCommand& command) const;

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
};

/// Waits, polling finely, until the observer sees the pointer within a pixel of (x, y) on
/// `output`; false at the deadline.
bool wait_for_pointer(const testing_support::WaylandObserver& observer, const std::string& output,
                      int x, int y, std::chrono::milliseconds deadline = std::chrono::seconds(5));

/// Sends moves through `move` until the observer sees one arrive (mutter's seat has no pointer
/// before a device's first event, and that event reaches no client); false after 15 s.
template <class Move>
bool warm_up_pointer(WaylandDesktop& desktop, Move&& move) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
    const int x = 100 + (i % 2) * 200;
    move(x, 100);
    if (wait_for_pointer(desktop.observer(), desktop.first_output(), x, 100,
                         std::chrono::milliseconds(300))) {
      return true;
    }
  }
  return false;
}

/// How many lines of the observer's events are exactly `line`.
std::size_t count_events(const testing_support::WaylandObserver& observer, const std::string& line);

/// Waits, polling every `step`, until `count_events(line)` reaches `count`; the moment it saw
/// that, or nullopt at the deadline.
std::optional<Clock::time_point> wait_for_events(
    const testing_support::WaylandObserver& observer, const std::string& line, std::size_t count,
    std::chrono::milliseconds deadline,
    std::chrono::microseconds step = std::chrono::microseconds(100));

}  // namespace bench
