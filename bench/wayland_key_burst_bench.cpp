// A burst of key presses and releases from a page on each Wayland desktop the tests start (sway,
// KWin, mutter with the portal stand-in): all sent at once, timed until an observer client saw
// the last release. On Wayland the stub pauses 3 ms after each key event so that the compositor
// keeps them apart, which puts the ceiling at about 333 events per second; the figure is printed
// with its ratio to that ceiling, and with the time the stub took to answer a request sent right
// after the burst (when it had handed the last key over).
//
// The stub is the binary STUB_BINARY names, else the one built with this bench.

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "wayland_desktop.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr int kPairs = 150;
constexpr int kRounds = 3;
constexpr double kPauseMs = 3.0;
constexpr double kCeiling = 1000.0 / kPauseMs;  // key events per second
constexpr double kGoal = 0.90;                  // of the ceiling

const std::string kPress = R"({"kind":"rc-key","usage":4,"down":true,"mods":{}})";
const std::string kRelease = R"({"kind":"rc-key","usage":4,"down":false,"mods":{}})";

// A key until the observer sees it: mutter's seat has no keyboard before a device's first key
// event, and that event reaches no client.
bool warm_up_keys(WaylandDesktop& desktop, testing_support::WsClient& page) {
  const auto end = Clock::now() + 15s;
  while (Clock::now() < end) {
    const std::size_t before = count_events(desktop.observer(), "key a up");
    page.send_text(kPress);
    page.send_text(kRelease);
    barrier(page);
    if (wait_for_events(desktop.observer(), "key a up", before + 1, 500ms)) return true;
  }
  return false;
}

struct Burst {
  double seen_ms;      // until the observer saw the last release
  double answered_ms;  // until the stub answered the request sent after the burst
};

Burst burst(WaylandDesktop& desktop, testing_support::WsClient& page) {
  const std::size_t before = count_events(desktop.observer(), "key a up");
  const auto sent = Clock::now();
  // Watched on a thread of its own: the last key may show before the stub answers, and the
  // answer may come before the last key shows.
  std::optional<Clock::time_point> seen;
  std::thread watcher(
      [&] { seen = wait_for_events(desktop.observer(), "key a up", before + kPairs, 20s, 200us); });
  for (int i = 0; i < kPairs; ++i) {
    page.send_text(kPress);
    page.send_text(kRelease);
  }
  page.send_text(R"({"kind":"rc-clip-request"})");
  page.read_text();
  const auto answered = Clock::now();
  watcher.join();
  if (!seen) throw std::runtime_error("the observer did not see every key of the burst");
  return {millis(*seen - sent), millis(answered - sent)};
}

bool measure(DesktopKind kind) {
  WaylandDesktop desktop(kind);
  StubOnDesktop stub = start_stub_on(desktop);
  if (!warm_up_keys(desktop, *stub.page)) throw std::runtime_error("no key reached the observer");
  std::vector<Burst> bursts;
  for (int round = 0; round < kRounds; ++round) bursts.push_back(burst(desktop, *stub.page));
  stub.page->close();

  const auto best = std::min_element(bursts.begin(), bursts.end(),
                                     [](auto& a, auto& b) { return a.seen_ms < b.seen_ms; });
  const double events_per_second = 2.0 * kPairs / (best->seen_ms / 1000.0);
  fmt::print("{}: burst of {} key press/release pairs from one page (best of {}):\n",
             desktop_name(kind), kPairs, kRounds);
  for (const Burst& b : bursts) {
    fmt::print(
        "  last release seen after {:7.1f} ms ({:5.0f} events/s), stub answered after {:7.1f} ms\n",
        b.seen_ms, 2.0 * kPairs / (b.seen_ms / 1000.0), b.answered_ms);
  }
  fmt::print(
      "  {:.0f} events/s against the stub's own pacing of {:.0f}/s ({} ms after each key event): "
      "{:.2f}x (goal >= {:.2f})\n",
      events_per_second, kCeiling, kPauseMs, events_per_second / kCeiling, kGoal);
  return events_per_second / kCeiling >= kGoal;
}

}  // namespace

int main() { return bench::run_on_every_desktop(measure); }
