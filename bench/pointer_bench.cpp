// Pointer moves and key events per second through the in-process DesktopInjector and through the
// real stub on a private Xvfb, each against its floor measured in the same run: the bare libxdo
// call sequence of a move, and the 12 ms key delay every key event carries. Also the latency from
// a page sending a move or a key to the X server reporting it, moves at a realistic 200 per second.

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "desktop_injector/desktop_injector.h"
#include "desktop_injector/x11_error_handlers.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

// Last: <xdo.h> has no C++ guard and its Xlib macros break other headers.
extern "C" {
#include <X11/Xlib.h>
#include <xdo.h>
}

namespace {

using Clock = std::chrono::steady_clock;

// The floor: the bare libxdo call sequence of one stub pointer move (size query, then move) made
// in this process on a handle of its own.
bool run_bare_xdo_moves(int moves) {
  xdo_t* xdo = xdo_new(nullptr);
  if (xdo == nullptr) return false;
  for (int i = 0; i < moves; ++i) {
    unsigned width = 0;
    unsigned height = 0;
    xdo_get_viewport_dimensions(xdo, &width, &height, 0);
    xdo_move_mouse(xdo, static_cast<int>(i % std::max(width, 1u)),
                   static_cast<int>(i % std::max(height, 1u)), 0);
  }
  xdo_free(xdo);
  return true;
}

template <class F>
double per_second(int count, F&& run) {
  const auto start = Clock::now();
  run();
  const std::chrono::duration<double> took = Clock::now() - start;
  return count / took.count();
}

// Sees pointer motion and keys as the server reports them: events on a focused window covering the
// screen.
class MotionWatch {
 public:
  explicit MotionWatch(const std::string& name) : display_(XOpenDisplay(name.c_str())) {
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PointerMotionMask | KeyPressMask | KeyReleaseMask;
    window_ =
        XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                      static_cast<unsigned>(DisplayWidth(display_, screen)),
                      static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent,
                      InputOnly, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToPointerRoot, CurrentTime);
    XSync(display_, False);
  }
  ~MotionWatch() { XCloseDisplay(display_); }
  /// Waits for the next event of `type`; false after a second without one.
  bool next(int type = MotionNotify) {
    for (;;) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == type) return true;
      }
      pollfd pfd{ConnectionNumber(display_), POLLIN, 0};
      if (poll(&pfd, 1, 1000) <= 0) return false;
    }
  }

 private:
  Display* display_;
  Window window_ = 0;
};

std::string move_to(int i) {
  const float f = static_cast<float>(i % 1000) / 1000.0f;
  return fmt::format(R"({{"kind":"rc-mouse-move","x":{},"y":{}}})", f, 1.0f - f);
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
                                  if (!injector.mouse_move(f, 1.0f - f, Waiting::Allowed))
                                    move_failed = true;
                                }
                              }));
  }

  constexpr int kKeyEvents = 200;
  bool key_failed = false;
  const double key_events = per_second(kKeyEvents, [&] {
    for (int i = 0; i < kKeyEvents; ++i) {
      if (!injector.key(0x04, i % 2 == 0, KeyMods{}, Waiting::Allowed)) key_failed = true;
    }
  });
  const double key_floor = 1.0 / 0.012;  // the key delay alone

  // The latency floor: the same moves made in this process, seen by the same watcher.
  std::vector<double> floor_latencies;
  {
    MotionWatch watch(xvfb.display());
    for (int i = 0; i < 600; ++i) {
      const auto sent = Clock::now();
      const float f = static_cast<float>((i * 7 + 1) % 1000) / 1000.0f;
      if (!injector.mouse_move(f, 1.0f - f, Waiting::Allowed) || !watch.next()) break;
      floor_latencies.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(5));
    }
    std::sort(floor_latencies.begin(), floor_latencies.end());
  }
  // The key latency floor: libxdo in this process without the key delay, seen by the same watcher.
  constexpr int kKeySamples = 60;
  std::vector<double> key_floor_latencies;
  {
    MotionWatch watch(xvfb.display());
    xdo_t* xdo = xdo_new(nullptr);
    for (int i = 0; i < 2 * kKeySamples && xdo != nullptr; ++i) {
      const bool down = i % 2 == 0;
      const auto sent = Clock::now();
      if (down) {
        xdo_send_keysequence_window_down(xdo, CURRENTWINDOW, "a", 0);
      } else {
        xdo_send_keysequence_window_up(xdo, CURRENTWINDOW, "a", 0);
      }
      if (!watch.next(down ? KeyPress : KeyRelease)) break;
      if (down) {
        key_floor_latencies.push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    }
    if (xdo != nullptr) xdo_free(xdo);
    std::sort(key_floor_latencies.begin(), key_floor_latencies.end());
  }

  // Through the stub: one page sends moves as fast as its session takes them; a permission request
  // closes the burst, and its answer proves every move before it was injected.
  made->reset();
  auto stub =
      testing_support::start_stub({"--ignore-permissions", "--log", "warn,quorvane_rc_stub=info"},
                                  {{"DISPLAY", xvfb.display()}});
  auto page = testing_support::WsClient::connect(stub.port);
  page->read_text();
  std::vector<std::string> moves;
  for (int i = 0; i < kMoves; ++i) moves.push_back(move_to(i));
  double stub_moves = 0;
  for (int run = 0; run < kRuns; ++run) {
    stub_moves = std::max(stub_moves, per_second(kMoves, [&] {
                            for (const auto& m : moves) page->send_text(m);
                            page->send_text(R"({"kind":"rc-request-permissions"})");
                            page->read_text();
                          }));
  }

  // Latency at 200 moves per second: send, then wait for the server's raw motion event.
  MotionWatch watch(xvfb.display());
  std::vector<double> latencies;
  for (int i = 0; i < 600; ++i) {
    const auto sent = Clock::now();
    page->send_text(move_to(i * 7 + 1));
    if (!watch.next()) break;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(5));
  }
  std::sort(latencies.begin(), latencies.end());

  // Key latency: a press sent, then the server's KeyPress; each event waits out the key delay of
  // the one before it.
  std::vector<double> key_latencies;
  for (int i = 0; i < 2 * kKeySamples; ++i) {
    const bool down = i % 2 == 0;
    const auto sent = Clock::now();
    page->send_text(fmt::format(R"({{"kind":"rc-key","usage":4,"down":{},"mods":{{}}}})", down));
    if (!watch.next(down ? KeyPress : KeyRelease)) break;
    if (down) {
      key_latencies.push_back(
          std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    }
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(20));
  }
  std::sort(key_latencies.begin(), key_latencies.end());
  page->close();

  fmt::print("pointer moves/s  injector {:9.0f}  bare libxdo floor {:9.0f}  ratio {:.3f}\n",
             injector_moves, floor_moves, injector_moves / floor_moves);
  fmt::print("key events/s     injector {:9.1f}  12 ms delay floor {:9.1f}  ratio {:.3f}\n",
             key_events, key_floor, key_events / key_floor);
  fmt::print("pointer moves/s  through the stub {:9.0f}  bare libxdo floor {:9.0f}  ratio {:.3f}\n",
             stub_moves, floor_moves, stub_moves / floor_moves);
  if (latencies.size() == 600 && floor_latencies.size() == 600) {
    fmt::print(
        "move to X server latency at 200/s  p50 {:.1f} us  p99 {:.1f} us ({:.2f} of the 300 us p50 "
        "goal)\n",
        latencies[300], latencies[594], latencies[300] / 300.0);
    fmt::print(
        "  in-process floor                  p50 {:.1f} us  p99 {:.1f} us  ratio p50 {:.2f}x\n",
        floor_latencies[300], floor_latencies[594], latencies[300] / floor_latencies[300]);
  } else {
    std::fprintf(stderr, "the server reported only %zu of 600 moves\n", latencies.size());
    return 1;
  }
  if (key_latencies.size() == kKeySamples && key_floor_latencies.size() == kKeySamples) {
    fmt::print(
        "key to X server latency            p50 {:.1f} us  p99 {:.1f} us ({:.2f} of the 500 us p50 "
        "goal)\n",
        key_latencies[kKeySamples / 2], key_latencies[kKeySamples - 1],
        key_latencies[kKeySamples / 2] / 500.0);
    fmt::print("  in-process libxdo floor (no delay) p50 {:.1f} us  ratio p50 {:.2f}x\n",
               key_floor_latencies[kKeySamples / 2],
               key_latencies[kKeySamples / 2] / key_floor_latencies[kKeySamples / 2]);
  } else {
    std::fprintf(stderr, "the server reported only %zu of %d key presses\n", key_latencies.size(),
                 kKeySamples);
    return 1;
  }
  if (move_failed || key_failed) {
    std::fprintf(stderr, "some injector calls failed\n");
    return 1;
  }
  return 0;
}
