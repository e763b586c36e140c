// Pointer moves and key events per second through the in-process DesktopInjector on a private
// Xvfb, each against its floor measured in the same run: the bare libxdo call sequence of a
// move, and the 12 ms key delay every key event carries.

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include "desktop_injector/desktop_injector.h"
#include "desktop_injector/x11_error_handlers.h"
#include "desktop_injector/xdo_input.h"
#include "support/xvfb.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double per_second(int count, F&& run) {
  const auto start = Clock::now();
  run();
  const std::chrono::duration<double> took = Clock::now() - start;
  return count / took.count();
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  install_x_error_handlers();
  testing_support::Xvfb xvfb("1920x1080x24");
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  auto made = make_desktop_injector();
  if (!made) {
    std::fprintf(stderr, "no injector: %s\n", made.error().message.c_str());
    return 1;
  }
  Injector& injector = **made;

  constexpr int kMoves = 4000;
  constexpr int kRuns = 3;
  double floor_moves = 0;
  double injector_moves = 0;
  bool move_failed = false;
  for (int run = 0; run < kRuns; ++run) {  // interleaved, best of each
    floor_moves = std::max(floor_moves, per_second(kMoves, [] { run_bare_xdo_moves(kMoves); }));
    injector_moves = std::max(injector_moves, per_second(kMoves, [&] {
                                for (int i = 0; i < kMoves; ++i) {
                                  const float f = static_cast<float>(i % 1000) / 1000.0f;
                                  if (!injector.mouse_move(f, 1.0f - f)) move_failed = true;
                                }
                              }));
  }

  constexpr int kKeyEvents = 200;
  bool key_failed = false;
  const double key_events = per_second(kKeyEvents, [&] {
    for (int i = 0; i < kKeyEvents; ++i) {
      if (!injector.key(0x04, i % 2 == 0, KeyMods{})) key_failed = true;
    }
  });
  const double key_floor = 1.0 / 0.012;  // the key delay alone

  fmt::print("pointer moves/s  injector {:9.0f}  bare libxdo floor {:9.0f}  ratio {:.3f}\n",
             injector_moves, floor_moves, injector_moves / floor_moves);
  fmt::print("key events/s     injector {:9.1f}  12 ms delay floor {:9.1f}  ratio {:.3f}\n",
             key_events, key_floor, key_events / key_floor);
  if (move_failed || key_failed) {
    std::fprintf(stderr, "some injector calls failed\n");
    return 1;
  }
  return 0;
}
