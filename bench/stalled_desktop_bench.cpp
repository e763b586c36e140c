// What other pages see while the desktop stalls: an X client holds XGrabServer for 3 s on a
// private Xvfb, and one page sends input right as the grab starts (a mouse move; then, in a
// second set of grabs, a move and a wheel notch there), so that whatever makes that input waits
// for the server. Meanwhile, each on a page of its own and all at once:
// - a key whose usage no desktop has, answered with rc-error from the key tables alone;
// - a text holding a carriage return, refused with rc-error before any key is made;
// - a new connection, timed from connecting to its greeting;
// and the stalling page's own next reply (the same unknown key), which tells when its input was
// done. Each is printed beside the same reply with no grab, measured in the same run; none of the
// first three needs the X server, so each should come within 50 ms whatever the server does.
//
// The stub is the binary STUB_BINARY names, else the one built with this bench.

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_figures.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "support/xvfb.h"

namespace {

using namespace bench;
using namespace std::chrono_literals;
using testing_support::WsClient;

constexpr auto kGrab = 3s;
constexpr int kStalls = 2;
constexpr auto kHeadStart = 100ms;
constexpr int kFloorSamples = 20;
constexpr double kGoalMs = 50;

const std::string kUnknownKey = R"({"kind":"rc-key","usage":999999,"down":true,"mods":{}})";
const std::string kCarriageReturn = R"({"kind":"rc-type","text":"a\rb"})";
const std::string kMove = R"({"kind":"rc-mouse-move","x":0.25,"y":0.75})";

/// Sends `message` and waits for its reply; the milliseconds it took. Throws when the reply is
/// not an rc-error.
double error_reply_ms(WsClient& page, const std::string& message) {
  const auto sent = Clock::now();
  page.send_text(message);
  const std::string reply = page.read_text();
  const double took = millis(Clock::now() - sent);
  if (reply.find(R"("kind":"rc-error")") == std::string::npos) {
    throw std::runtime_error("expected rc-error, got " + reply);
  }
  return took;
}

double greeting_ms(std::uint16_t port) {
  const auto started = Clock::now();
  auto page = WsClient::connect(port);
  page->read_text();
  const double took = millis(Clock::now() - started);
  page->close();
  return took;
}

// Holds the X server from construction for `hold`, then lets it go; the moment it did.
class ServerGrab {
 public:
  ServerGrab(const std::string& display, std::chrono::milliseconds hold)
      : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
    XGrabServer(display_);
    XSync(display_, False);
    grabbed_ = Clock::now();
    releaser_ = std::thread([this, hold] {
      std::this_thread::sleep_until(grabbed_ + hold);
      XUngrabServer(display_);
      XSync(display_, False);
      released_ = Clock::now();
    });
  }
  ~ServerGrab() {
    if (releaser_.joinable()) releaser_.join();
    XCloseDisplay(display_);
  }
  ServerGrab(const ServerGrab&) = delete;
  ServerGrab& operator=(const ServerGrab&) = delete;

  [[nodiscard]] Clock::time_point grabbed() const { return grabbed_; }
  /// Waits for the release.
  Clock::time_point released() {
    if (releaser_.joinable()) releaser_.join();
    return released_;
  }

 private:
  Display* display_;
  Clock::time_point grabbed_;
  Clock::time_point released_;
  std::thread releaser_;
};

struct Figures {
  std::vector<double> unknown_key, carriage_return, greeting, mover_done;
};

/// What the stalling page sends as the grab starts.
struct Stall {
  const char* what;
  std::vector<std::string> messages;
};
// A move alone may make no round trip to the server (a stub that only queues the request is not
// held up by the grab); a wheel notch at the same point is made with one in the stub measured
// when this bench was written, so the second stall holds whatever makes input.
const Stall kStallsMade[] = {
    {"a mouse move", {kMove}},
    {"a mouse move, then a wheel notch there",
     {kMove, R"({"kind":"rc-mouse-wheel","dx":0,"dy":1,"x":0.25,"y":0.75})"}},
};

struct StallFigures {
  Figures replies;
  std::vector<double> released_after;  // ms from the release to the stalling page's reply
};

StallFigures stall_replies(const testing_support::Xvfb& xvfb, std::uint16_t port, WsClient& mover,
                           WsClient& keys, WsClient& texts, const Stall& stall) {
  StallFigures out;
  for (int s = 0; s < kStalls; ++s) {
    ServerGrab grab(xvfb.display(), kGrab);
    for (const auto& message : stall.messages) mover.send_text(message);
    std::this_thread::sleep_for(kHeadStart);  // the stalling call is under way
    std::atomic<bool> failed{false};
    std::string failure;
    auto run = [&](std::vector<double>& into, std::function<double()> measure) {
      return std::thread([&into, measure, &failed, &failure] {
        try {
          into.push_back(measure());
        } catch (const std::exception& e) {
          if (!failed.exchange(true)) failure = e.what();
        }
      });
    };
    std::vector<std::thread> threads;
    threads.push_back(
        run(out.replies.unknown_key, [&] { return error_reply_ms(keys, kUnknownKey); }));
    threads.push_back(
        run(out.replies.carriage_return, [&] { return error_reply_ms(texts, kCarriageReturn); }));
    threads.push_back(run(out.replies.greeting, [&] { return greeting_ms(port); }));
    Clock::time_point mover_replied;
    threads.push_back(run(out.replies.mover_done, [&] {
      const double ms = error_reply_ms(mover, kUnknownKey);
      mover_replied = Clock::now();
      return ms + millis(kHeadStart);  // from the stalling message's send, near enough
    }));
    for (auto& t : threads) t.join();
    const auto released = grab.released();
    if (failed) throw std::runtime_error(failure);
    out.released_after.push_back(millis(mover_replied - released));
    std::this_thread::sleep_for(200ms);
  }
  return out;
}

void print_line(const char* name, const std::vector<double>& stalled,
                const std::vector<double>& floor, bool goal) {
  fmt::print("  {:<34} stalled max {:8.1f} ms p50 {:8.1f} ms | no grab p50 {:6.2f} ms | {}{}\n",
             name, percentile(stalled, 1.0), percentile(stalled, 0.5), percentile(floor, 0.5),
             ratio(percentile(stalled, 1.0), percentile(floor, 0.5)),
             goal ? fmt::format(" (goal max < {:.0f} ms)", kGoalMs) : "");
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  fmt::print("stub under test: {}\n", testing_support::stub_binary());
  if (::access("/usr/bin/Xvfb", X_OK) != 0) {
    fmt::print("skipped, /usr/bin/Xvfb is not installed\n");
    return 0;
  }
  try {
    testing_support::Xvfb xvfb("1280x800x24");
    auto stub = testing_support::start_stub({}, {{"DISPLAY", xvfb.display()}});
    auto mover = WsClient::connect(stub.port);
    auto keys = WsClient::connect(stub.port);
    auto texts = WsClient::connect(stub.port);
    for (auto* page : {mover.get(), keys.get(), texts.get()}) page->read_text();

    // The same replies with the server free.
    Figures floor;
    for (int i = 0; i < kFloorSamples; ++i) {
      mover->send_text(kMove);
      floor.mover_done.push_back(error_reply_ms(*mover, kUnknownKey));
      floor.unknown_key.push_back(error_reply_ms(*keys, kUnknownKey));
      floor.carriage_return.push_back(error_reply_ms(*texts, kCarriageReturn));
      floor.greeting.push_back(greeting_ms(stub.port));
    }

    bool met = true;
    for (const Stall& stall : kStallsMade) {
      const StallFigures stalled = stall_replies(xvfb, stub.port, *mover, *keys, *texts, stall);
      fmt::print(
          "replies while an X client holds the server for {} s ({} grabs; {} sent by one page as "
          "each grab starts):\n",
          std::chrono::duration_cast<std::chrono::seconds>(kGrab).count(), kStalls, stall.what);
      print_line("rc-error for an unknown key usage", stalled.replies.unknown_key,
                 floor.unknown_key, true);
      print_line("rc-error for a text with \\r", stalled.replies.carriage_return,
                 floor.carriage_return, true);
      print_line("greeting of a new connection", stalled.replies.greeting, floor.greeting, true);
      print_line("the stalling page's next reply", stalled.replies.mover_done, floor.mover_done,
                 false);
      fmt::print("  the stalling page's next reply came {:+.1f} ms from the release (p50)\n",
                 percentile(stalled.released_after, 0.5));
      met = met && percentile(stalled.replies.unknown_key, 1.0) < kGoalMs &&
            percentile(stalled.replies.carriage_return, 1.0) < kGoalMs &&
            percentile(stalled.replies.greeting, 1.0) < kGoalMs;
    }
    mover->close();
    keys->close();
    texts->close();
    fmt::print("goals {}\n", met ? "met" : "NOT met");
  } catch (const std::exception& e) {
    fmt::print("not measured: {}\n", e.what());
    fmt::print("goals NOT met\n");
  }
  return 0;
}
