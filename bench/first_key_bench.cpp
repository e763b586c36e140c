// A fresh stub's first key against its later keys, on each Wayland desktop the tests start (sway,
// KWin, mutter with the portal stand-in): the latency from a page sending a key press to an
// observer client seeing it, for the first message a just-started stub gets after its greeting,
// then for keys 20 ms apart once it is warm. A device made lazily, a keymap read at the first
// key or a portal session that wakes at its first event all show as a first key slower than the
// rest. Several fresh stubs in turn on one desktop; each stub's start-up time is printed too.
//
// The stub is the binary STUB_BINARY names, else the one built with this bench.

#include <fmt/format.h>
#include <signal.h>

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "wayland_desktop.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;

constexpr int kStubs = 3;
constexpr int kLaterKeys = 20;
constexpr auto kLaterGap = 20ms;
constexpr double kGoal = 2.0;  // first key p50 / later keys p50

const std::string kPress = R"({"kind":"rc-key","usage":4,"down":true,"mods":{}})";
const std::string kRelease = R"({"kind":"rc-key","usage":4,"down":false,"mods":{}})";

/// A press timed until the observer sees it, then its release; nullopt when the press never
/// showed within `deadline`.
std::optional<double> timed_key(WaylandDesktop& desktop, testing_support::WsClient& page,
                                std::chrono::milliseconds deadline) {
  const std::size_t downs = count_events(desktop.observer(), "key a down");
  const std::size_t ups = count_events(desktop.observer(), "key a up");
  const auto sent = Clock::now();
  page.send_text(kPress);
  const auto seen = wait_for_events(desktop.observer(), "key a down", downs + 1, deadline, 50us);
  page.send_text(kRelease);
  (void)wait_for_events(desktop.observer(), "key a up", ups + 1, 2s);
  if (!seen) return std::nullopt;
  return micros(*seen - sent);
}

bool measure(DesktopKind kind) {
  WaylandDesktop desktop(kind);
  std::vector<double> firsts;     // microseconds
  std::vector<double> later;      // microseconds
  std::vector<double> start_ups;  // milliseconds, start to greeting
  int lost_firsts = 0;
  for (int s = 0; s < kStubs; ++s) {
    const auto started = Clock::now();
    StubOnDesktop stub = start_stub_on(desktop);
    start_ups.push_back(millis(Clock::now() - started));
    if (const auto first = timed_key(desktop, *stub.page, 5s)) {
      firsts.push_back(*first);
    } else {
      ++lost_firsts;
    }
    for (int i = 0; i < kLaterKeys; ++i) {
      const auto sent = Clock::now();
      if (const auto key = timed_key(desktop, *stub.page, 2s)) later.push_back(*key);
      std::this_thread::sleep_until(sent + kLaterGap);
    }
    barrier(*stub.page);
    stub.page->close();
    stub.stub.process->signal(SIGTERM);
    (void)stub.stub.process->wait(10s);
  }

  fmt::print(
      "{}: a fresh stub's first key against its later keys ({} fresh stubs, {} later keys "
      "each, {} ms apart):\n",
      desktop_name(kind), kStubs, kLaterKeys, kLaterGap.count());
  std::string each;
  for (const double f : firsts) each += fmt::format(" {:.2f}", f / 1000.0);
  fmt::print("  first key    p50 {:8.2f} ms  max {:8.2f} ms  (each:{} ms){}\n",
             percentile(firsts, 0.5) / 1000.0, percentile(firsts, 1.0) / 1000.0, each,
             lost_firsts > 0 ? fmt::format(", {} never seen", lost_firsts) : "");
  fmt::print("  later keys   p50 {:8.2f} ms  p99 {:8.2f} ms  ({} of {} seen)\n",
             percentile(later, 0.5) / 1000.0, percentile(later, 0.99) / 1000.0, later.size(),
             kStubs * kLaterKeys);
  fmt::print("  start to greeting p50 {:.0f} ms\n", percentile(start_ups, 0.5));
  const double first_ratio = percentile(firsts, 0.5) / percentile(later, 0.5);
  fmt::print("  first / later p50: {:.2f}x (goal <= {:.2f})\n", first_ratio, kGoal);
  return lost_firsts == 0 && first_ratio <= kGoal;
}

}  // namespace

int main() { return bench::run_on_every_desktop(measure); }
