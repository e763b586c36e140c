// Pointer moves and keys from a page to the X server, against floors measured in the same run on
// the same private Xvfb:
// - a reference server in a process of its own, the least a WebSocket to libxdo helper does
//   (one thread, blocking Beast, the display size read once, x and y read with strtof, one libxdo
//   move per message), driven through the same client as the stub;
// - the in-process floors: the injector itself and bare libxdo, with no WebSocket at all.
// For the stub and the reference: latency from sending a move to the X server reporting it at a
// realistic 200 moves per second (p50, p99), the CPU each process and the X server spend per move,
// and moves per second in a burst; then keys against moves in one stream, moves and keys taking
// turns 15 ms apart, so that both meet the same pauses (a machine that idles longer between
// events wakes up slower) and no move waits for the key delay of the key before it. Rounds are
// interleaved so that both servers meet the same load from whatever else runs on the machine.

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/x11/desktop_injector.h"
#include "backends/x11/x11_error_handlers.h"
#include "bench_figures.h"
#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

// Last: <xdo.h> has no C++ guard and its Xlib macros break other headers.
extern "C" {
#include <X11/Xlib.h>
#include <xdo.h>
}

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;
using testing_support::WsClient;

constexpr std::string_view kClipRequest = R"({"kind":"rc-clip-request"})";

// Reads the number that follows `key` as strtof does; 0 when the key is missing. The number is
// always followed by more of the message (',' or '}'), where strtof stops.
float number_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return 0;
  return std::strtof(text.data() + at + key.size(), nullptr);
}

// The reference server. A key is libxdo's key call for "a"; every other message gets one fixed
// reply, which is how a burst ends.
[[noreturn]] void run_reference(std::uint16_t port) {
  xdo_t* xdo = xdo_new(nullptr);
  if (xdo == nullptr) std::_Exit(1);
  unsigned width = 0;
  unsigned height = 0;
  xdo_get_viewport_dimensions(xdo, &width, &height, 0);
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    socket.set_option(tcp::no_delay(true));
    try {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept();
      ws.text(true);
      ws.write(net::buffer(std::string_view(R"({"kind":"rc-hello"})")));
      beast::flat_buffer buffer;
      for (;;) {
        ws.read(buffer);
        const std::string_view text(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (text.find(R"("rc-mouse-move")") != std::string_view::npos) {
          const float x = number_after(text, R"("x":)");
          const float y = number_after(text, R"("y":)");
          xdo_move_mouse(xdo, static_cast<int>(x * static_cast<float>(width)),
                         static_cast<int>(y * static_cast<float>(height)), 0);
        } else if (text.find(R"("rc-key")") != std::string_view::npos) {
          if (text.find(R"("down":true)") != std::string_view::npos) {
            xdo_send_keysequence_window_down(xdo, CURRENTWINDOW, "a", 0);
          } else {
            xdo_send_keysequence_window_up(xdo, CURRENTWINDOW, "a", 0);
          }
        } else {
          ws.write(net::buffer(std::string_view(R"({"kind":"rc-clip-value","data":""})")));
        }
        buffer.clear();
      }
    } catch (...) {
    }
  }
}

using bench::cpu_ns;

// Sees pointer motion and keys as the server reports them: events on a focused window covering
// the screen.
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
  MotionWatch(const MotionWatch&) = delete;
  MotionWatch& operator=(const MotionWatch&) = delete;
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

template <class F>
double per_second(int count, F&& run) {
  const auto start = Clock::now();
  run();
  const std::chrono::duration<double> took = Clock::now() - start;
  return count / took.count();
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

/// One server under measurement, through a page of its own.
struct Server {
  const char* name;
  pid_t pid;
  std::unique_ptr<WsClient> page;
  std::vector<double> latencies{};    // microseconds, paced moves
  std::vector<double> mixed_moves{};  // moves, and keys, of the mixed stream
  std::vector<double> mixed_keys{};
  double server_ns = 0;  // CPU over the paced moves
  double xserver_ns = 0;
  int paced_moves = 0;
  double best_burst = 0;  // moves per second
  double burst_server_ns = 0;
  int burst_moves = 0;
};

constexpr int kPacedPerRound = 200;
constexpr int kRounds = 5;
constexpr int kBurst = 20000;
constexpr int kBurstRounds = 3;

// Moves at 200 per second, each timed from the send to the server's MotionNotify.
bool paced_round(Server& server, MotionWatch& watch, pid_t xserver, int round) {
  const double cpu0 = cpu_ns(server.pid);
  const double x0 = cpu_ns(xserver);
  for (int i = 0; i < kPacedPerRound; ++i) {
    const auto sent = Clock::now();
    server.page->send_text(move_to(round * 7919 + i * 7 + 1));
    if (!watch.next()) return false;
    server.latencies.push_back(micros(Clock::now() - sent));
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(5));
  }
  server.server_ns += cpu_ns(server.pid) - cpu0;
  server.xserver_ns += cpu_ns(xserver) - x0;
  server.paced_moves += kPacedPerRound;
  return true;
}

// Moves and keys (a press, then a release) taking turns 15 ms apart, each timed from the send to
// the server's event.
constexpr int kMixedPerRound = 80;
bool mixed_round(Server& server, MotionWatch& watch, int round) {
  for (int i = 0; i < kMixedPerRound; ++i) {
    const auto sent = Clock::now();
    const bool key = i % 2 == 1;
    const bool down = i % 4 == 1;
    if (key) {
      server.page->send_text(
          fmt::format(R"({{"kind":"rc-key","usage":4,"down":{},"mods":{{}}}})", down));
    } else {
      server.page->send_text(move_to(round * 7919 + i * 7 + 1));
    }
    if (!watch.next(key ? (down ? KeyPress : KeyRelease) : MotionNotify)) return false;
    (key ? server.mixed_keys : server.mixed_moves).push_back(micros(Clock::now() - sent));
    std::this_thread::sleep_until(sent + std::chrono::milliseconds(15));
  }
  return true;
}

// A burst of moves as fast as the page can send them, closed by a request whose answer proves
// that every move before it was handled.
void burst_round(Server& server, const std::vector<std::string>& moves) {
  const double cpu0 = cpu_ns(server.pid);
  const double rate = per_second(kBurst, [&] {
    for (const auto& m : moves) server.page->send_text(m);
    server.page->send_text(kClipRequest);
    server.page->read_text();
  });
  server.burst_server_ns += cpu_ns(server.pid) - cpu0;
  server.burst_moves += kBurst;
  server.best_burst = std::max(server.best_burst, rate);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  testing_support::Xvfb xvfb("1920x1080x24");
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  // Forked before this process starts any thread.
  const std::uint16_t reference_port = testing_support::free_port();
  const pid_t reference_pid = fork();
  if (reference_pid == 0) run_reference(reference_port);
  if (!testing_support::wait_for_port(reference_port)) {
    std::fprintf(stderr, "the reference server did not start\n");
    return 1;
  }

  install_x_error_handlers();
  auto made = make_desktop_injector();
  if (!made) {
    std::fprintf(stderr, "no injector: %s\n", made.error().message.c_str());
    return 1;
  }
  Injector& injector = **made;

  // In process: the injector against the bare libxdo call sequence of a move (size query, then
  // move), interleaved, best of each.
  constexpr int kMoves = 4000;
  double floor_moves = 0;
  double injector_moves = 0;
  bool failed = false;
  for (int run = 0; run < 3; ++run) {
    floor_moves = std::max(floor_moves, per_second(kMoves, [] {
                             xdo_t* xdo = xdo_new(nullptr);
                             for (int i = 0; i < kMoves && xdo != nullptr; ++i) {
                               unsigned width = 0;
                               unsigned height = 0;
                               xdo_get_viewport_dimensions(xdo, &width, &height, 0);
                               xdo_move_mouse(xdo, static_cast<int>(i % std::max(width, 1u)),
                                              static_cast<int>(i % std::max(height, 1u)), 0);
                             }
                             if (xdo != nullptr) xdo_free(xdo);
                           }));
    injector_moves = std::max(injector_moves, per_second(kMoves, [&] {
                                for (int i = 0; i < kMoves; ++i) {
                                  const float f = static_cast<float>(i % 1000) / 1000.0f;
                                  if (!injector.mouse_move(f, 1.0f - f)) {
                                    failed = true;
                                  }
                                }
                              }));
  }
  // The latency floor: the same moves made in this process, seen by the same kind of watcher.
  std::vector<double> floor_latencies;
  {
    MotionWatch watch(xvfb.display());
    for (int i = 0; i < kPacedPerRound * 2; ++i) {
      const auto sent = Clock::now();
      const float f = static_cast<float>((i * 7 + 1) % 1000) / 1000.0f;
      if (!injector.mouse_move(f, 1.0f - f) || !watch.next()) break;
      floor_latencies.push_back(micros(Clock::now() - sent));
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(5));
    }
  }
  // The key floor: libxdo in this process without the key delay, keys 20 ms apart.
  constexpr int kKeySamples = 100;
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
      if (down) key_floor_latencies.push_back(micros(Clock::now() - sent));
      std::this_thread::sleep_until(sent + std::chrono::milliseconds(20));
    }
    if (xdo != nullptr) xdo_free(xdo);
  }
  made->reset();

  auto stub =
      testing_support::start_stub({"--ignore-permissions", "--log", "warn,quorvane_rc_stub=info"},
                                  {{"DISPLAY", xvfb.display()}});
  Server reference{"reference server", reference_pid, WsClient::connect(reference_port)};
  Server ours{"stub", stub.process->pid(), WsClient::connect(stub.port)};
  reference.page->read_text();
  ours.page->read_text();

  std::vector<std::string> moves;
  for (int i = 0; i < kBurst; ++i) moves.push_back(move_to(i));
  for (int round = 0; round < kBurstRounds; ++round) {
    for (Server* server : {&reference, &ours}) burst_round(*server, moves);
  }
  {
    MotionWatch watch(xvfb.display());
    for (int round = 0; round < kRounds; ++round) {
      // Each goes first in every other round.
      Server* order[2] = {&reference, &ours};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      for (Server* server : order) {
        if (!paced_round(*server, watch, xvfb.pid(), round)) {
          std::fprintf(stderr, "the X server did not report a move of the %s\n", server->name);
          return 1;
        }
      }
    }
  }
  {
    MotionWatch watch(xvfb.display());
    for (int round = 0; round < kRounds; ++round) {
      Server* order[2] = {&reference, &ours};
      if (round % 2 == 1) std::swap(order[0], order[1]);
      for (Server* server : order) {
        if (!mixed_round(*server, watch, round)) {
          std::fprintf(stderr, "the X server did not report an event of the %s\n", server->name);
          return 1;
        }
      }
    }
  }
  ours.page->close();
  reference.page->close();
  kill(reference_pid, SIGKILL);
  waitpid(reference_pid, nullptr, 0);

  const auto line = [](const char* name, const std::vector<double>& latencies, double cpu,
                       double xcpu) {
    fmt::print(
        "  {:<22} p50 {:7.1f} us  p99 {:7.1f} us  CPU/move {:6.1f} us  X server {:6.1f} us\n", name,
        percentile(latencies, 0.5), percentile(latencies, 0.99), cpu, xcpu);
  };
  const double ref_cpu = reference.server_ns / reference.paced_moves / 1000.0;
  const double our_cpu = ours.server_ns / ours.paced_moves / 1000.0;
  fmt::print("moves at 200/s, page -> X server ({} rounds of {}, interleaved):\n", kRounds,
             kPacedPerRound);
  line(reference.name, reference.latencies, ref_cpu,
       reference.xserver_ns / reference.paced_moves / 1000.0);
  line(ours.name, ours.latencies, our_cpu, ours.xserver_ns / ours.paced_moves / 1000.0);
  fmt::print("  {:<22} p50 {:7.1f} us  p99 {:7.1f} us\n", "in-process injector",
             percentile(floor_latencies, 0.5), percentile(floor_latencies, 0.99));
  const double p50_ratio = percentile(ours.latencies, 0.5) / percentile(reference.latencies, 0.5);
  const double cpu_ratio = our_cpu / ref_cpu;
  const double burst_ratio = ours.best_burst / reference.best_burst;
  fmt::print(
      "  stub / reference: p50 {:.2f}x (goal <= 1.10), p99 {:.2f}x, CPU/move {:.2f}x (goal "
      "<= 1.30)\n",
      p50_ratio, percentile(ours.latencies, 0.99) / percentile(reference.latencies, 0.99),
      cpu_ratio);
  fmt::print(
      "burst of {} moves (best of {}): reference {:.0f}/s, stub {:.0f}/s, ratio {:.2f}x (goal >= "
      "0.80); CPU/move in the burst: reference {:.1f} us, stub {:.1f} us\n",
      kBurst, kBurstRounds, reference.best_burst, ours.best_burst, burst_ratio,
      reference.burst_server_ns / reference.burst_moves / 1000.0,
      ours.burst_server_ns / ours.burst_moves / 1000.0);
  const double key_ratio = percentile(ours.mixed_keys, 0.5) / percentile(ours.mixed_moves, 0.5);
  fmt::print("moves and keys taking turns 15 ms apart:\n");
  for (const Server* server : {&reference, &ours}) {
    fmt::print("  {:<22} key p50 {:7.1f} us  p99 {:7.1f} us  move p50 {:7.1f} us  p99 {:7.1f} us\n",
               server->name, percentile(server->mixed_keys, 0.5),
               percentile(server->mixed_keys, 0.99), percentile(server->mixed_moves, 0.5),
               percentile(server->mixed_moves, 0.99));
  }
  fmt::print(
      "  stub key p50 / stub move p50 {:.2f}x (goal <= 1.20); in-process libxdo key p50 {:.1f} "
      "us (20 ms apart)\n",
      key_ratio, percentile(key_floor_latencies, 0.5));
  fmt::print(
      "in-process moves/s: injector {:.0f}, bare libxdo with its size query {:.0f}, ratio "
      "{:.2f}x\n",
      injector_moves, floor_moves, injector_moves / floor_moves);
  const bool met =
      p50_ratio <= 1.10 && cpu_ratio <= 1.30 && burst_ratio >= 0.80 && key_ratio <= 1.20;
  fmt::print("goals {}\n", met ? "met" : "NOT met");
  if (failed) {
    std::fprintf(stderr, "some injector calls failed\n");
    return 1;
  }
  return 0;
}
