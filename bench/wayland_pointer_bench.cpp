// Pointer moves on each Wayland desktop the tests start (sway, KWin, mutter with the portal
// stand-in), the real binary against a reference client that calls the same protocol directly in
// a process of its own (wlroots virtual pointer, KWin fake input, a RemoteDesktop session of its
// own through the portal). For each: latency from sending a move to the compositor reporting it to
// an observer client, at a realistic 200 moves per second (p50, p99), and the CPU each process
// spends per move. Rounds are interleaved so that both meet the same load from whatever else runs
// on the machine; each goes first in every other round.
//
// The stub is the binary STUB_BINARY names, else the one built with this bench.

#include <fmt/format.h>
#include <signal.h>

#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "wayland_desktop.h"

namespace {

using namespace bench;

constexpr int kRounds = 6;
constexpr int kMovesPerRound = 200;
constexpr auto kPace = std::chrono::milliseconds(5);  // 200 moves per second
constexpr double kCpuGoal = 1.30;

/// One sender of moves under measurement.
struct Mover {
  std::string name;
  pid_t pid;
  std::function<void(int x, int y)> move;
  std::vector<double> latencies{};  // microseconds
  double cpu_ns = 0;
  int moves = 0;

  [[nodiscard]] double cpu_per_move_us() const { return moves == 0 ? 0 : cpu_ns / moves / 1000.0; }
};

// The n-th move's pixel: consecutive moves never land on the same pixel, so each shows.
std::pair<int, int> pixel(int n) {
  return {40 + (n * 37) % WaylandDesktop::kMoveWidth, 40 + (n * 53) % WaylandDesktop::kMoveHeight};
}

bool paced_round(WaylandDesktop& desktop, Mover& mover, int& n) {
  const double cpu0 = cpu_ns(mover.pid);
  for (int i = 0; i < kMovesPerRound; ++i, ++n) {
    const auto [x, y] = pixel(n);
    const auto sent = Clock::now();
    mover.move(x, y);
    if (!wait_for_pointer(desktop.observer(), desktop.first_output(), x, y)) return false;
    mover.latencies.push_back(micros(Clock::now() - sent));
    std::this_thread::sleep_until(sent + kPace);
  }
  mover.cpu_ns += cpu_ns(mover.pid) - cpu0;
  mover.moves += kMovesPerRound;
  return true;
}

void print_mover(const Mover& mover) {
  fmt::print("  {:<34} p50 {:8.1f} us  p99 {:8.1f} us  CPU/move {:7.1f} us\n", mover.name,
             percentile(mover.latencies, 0.5), percentile(mover.latencies, 0.99),
             mover.cpu_per_move_us());
}

/// Measures one desktop; whether its goal was met.
bool measure(DesktopKind kind) {
  WaylandDesktop desktop(kind);
  StubOnDesktop stub = start_stub_on(desktop);
  ReferenceClient reference(desktop);
  Mover ours{"stub", stub.pid(),
             [&](int x, int y) { stub.page->send_text(desktop.page_move(x, y)); }};
  Mover theirs{fmt::format("reference ({})", desktop.reference_protocol()), reference.pid(),
               [&](int x, int y) { reference.send(desktop.reference_move(x, y)); }};
  for (Mover* mover : {&ours, &theirs}) {
    if (!warm_up_pointer(desktop, mover->move)) {
      throw std::runtime_error("the observer never saw a move of the " + mover->name);
    }
  }
  int n = 0;
  for (int round = 0; round < kRounds; ++round) {
    Mover* order[2] = {&theirs, &ours};
    if (round % 2 == 1) std::swap(order[0], order[1]);
    for (Mover* mover : order) {
      if (!paced_round(desktop, *mover, n)) {
        throw std::runtime_error("the observer did not see a move of the " + mover->name);
      }
    }
  }
  barrier(*stub.page);
  stub.page->close();

  fmt::print(
      "{}: moves at 200/s, sender -> compositor -> observer ({} rounds of {}, interleaved):\n",
      desktop_name(kind), kRounds, kMovesPerRound);
  print_mover(theirs);
  print_mover(ours);
  const double cpu_ratio = ours.cpu_per_move_us() / theirs.cpu_per_move_us();
  fmt::print("  stub / reference: p50 {}, p99 {}, CPU/move {:.2f}x (goal <= {:.2f})\n",
             ratio(percentile(ours.latencies, 0.5), percentile(theirs.latencies, 0.5)),
             ratio(percentile(ours.latencies, 0.99), percentile(theirs.latencies, 0.99)), cpu_ratio,
             kCpuGoal);
  return cpu_ratio <= kCpuGoal;
}

}  // namespace

int main() { return bench::run_on_every_desktop(measure); }
