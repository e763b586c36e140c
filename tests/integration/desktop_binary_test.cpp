// The real binary injecting on a private Xvfb, for what only X11 shows: keycodes borrowed for
// keys the keymap lacks are given back when the process is told to stop, Ctrl-C against pages
// typing or a stopped display, the screen changing size under it, and a dead display turning
// into errors, not an exit. What every
// desktop shows alike (a page going away, two pages typing at once) is in
// desktop_input_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/stub.h"
#include "support/ws_client.h"
#include "support/x_observer.h"
#include "support/xvfb.h"

using namespace testing_support;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

namespace {

bool eventually(const std::function<bool()>& holds, std::chrono::milliseconds deadline = 5s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Bytes clients have written to the X server that it has not read yet. With the server stopped
// and every earlier request answered, any such bytes are a request whose sender waits for them.
std::size_t unread_request_bytes(pid_t server) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server, 0));
  if (pidfd < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
  std::size_t unread = 0;
  const std::filesystem::path fds = "/proc/" + std::to_string(server) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    if (!std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:")) continue;
    const int fd = std::stoi(entry.path().filename().string());
    const int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (copy < 0) continue;  // closed meanwhile
    int pending = 0;
    if (::ioctl(copy, FIONREAD, &pending) == 0 && pending > 0) unread += pending;
    ::close(copy);
  }
  ::close(pidfd);
  return unread;
}

// Presses the left button and ctrl+a, and waits until the host holds them.
void hold_button_and_keys(WsClient& page, XObserver& observer) {
  page.send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.5,"y":0.5})");
  page.send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{"ctrl":true}})");
  ASSERT_TRUE(eventually([&] { return observer.buttons_down() == 1u; }));
  const auto ctrl_a_down = [&] { return observer.keys_down() == V{"Control_L", "a"}; };
  ASSERT_TRUE(eventually(ctrl_a_down)) << ::testing::PrintToString(observer.keys_down());
}

class DesktopBinary : public ::testing::Test {
 protected:
  Xvfb xvfb_;
  XObserver observer_{xvfb_.display()};
  RunningStub stub_ = start_stub({}, {{"DISPLAY", xvfb_.display()}});
};

// Ctrl-C, a service manager's stop and a closed terminal all let go of what pages hold.
struct StopCase {
  const char* name;
  int signal;
  int status;
  const char* line;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedBy : public DesktopBinary, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StoppedBy, ReleasesWhatAPageHolds) {
  ASSERT_TRUE(stub_.process->wait_for_out("DesktopInjector ready"));
  auto page = WsClient::connect(stub_.port);
  EXPECT_NE(page->read_text().find(R"("x11_inject":true)"), std::string::npos);
  const int spare_keycodes = observer_.empty_keycodes();
  hold_button_and_keys(*page, observer_);
  page->send_text(R"({"kind":"rc-key","usage":104,"down":true,"mods":{"ctrl":true}})");  // F13
  ASSERT_TRUE(eventually([&] { return observer_.keys_down() == V{"Control_L", "F13", "a"}; }));
  stub_.process->signal(GetParam().signal);
  EXPECT_EQ(stub_.process->wait(10s), GetParam().status);
  EXPECT_EQ(observer_.buttons_down(), 0u);
  EXPECT_EQ(observer_.keys_down(), V{});
  // The keycode F13 borrowed is empty again.
  EXPECT_EQ(observer_.empty_keycodes(), spare_keycodes);
  const std::string out = stub_.process->out();
  const auto received = out.find(std::string(" INFO ") + GetParam().line + "\n");
  ASSERT_NE(received, std::string::npos) << out;
  EXPECT_NE(out.find("release_all \u2014 clearing held buttons/keys/modifiers", received),
            std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(
    DesktopBinary, StoppedBy,
    ::testing::Values(
        StopCase{"sigint", SIGINT, 0, "ctrl-c received, releasing any stuck buttons"},
        StopCase{"sigterm", SIGTERM, 0, "SIGTERM received, releasing any stuck buttons"},
        StopCase{"sighup", SIGHUP, 129, "SIGHUP received, releasing any stuck buttons"}),
    [](const auto& info) { return std::string(info.param.name); });

// Pages typing on threads of their own while Ctrl-C arrives: presses still queued for the display
// must not land after the release.
TEST_F(DesktopBinary, CtrlCWhileOtherPagesTypeLeavesNoKeyDown) {
  ASSERT_TRUE(stub_.process->wait_for_out("DesktopInjector ready"));
  constexpr int kPages = 4;
  std::vector<std::unique_ptr<WsClient>> pages;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(WsClient::connect(stub_.port));
    pages.back()->read_text();
  }
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> typists;
  for (int i = 0; i < kPages; ++i) {
    typists.emplace_back([&, i] {
      const std::string usage = std::to_string(4 + i);  // a, b, c, d
      try {
        while (!stop) {
          pages[i]->send_text(R"({"kind":"rc-key","usage":)" + usage +
                              R"(,"down":true,"mods":{"shift":true}})");
          pages[i]->send_text(R"({"kind":"rc-key","usage":)" + usage + R"(,"down":false})");
          ++sent;
        }
      } catch (const std::exception&) {  // the stub has gone
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return sent.load() > 20 * kPages; }, 20s));
  stub_.process->signal(SIGINT);
  const auto status = stub_.process->wait(10s);
  stop = true;
  for (auto& t : typists) t.join();
  EXPECT_EQ(status, 0);
  observer_.sync();
  EXPECT_EQ(observer_.keys_down(), V{});
  EXPECT_EQ(observer_.buttons_down(), 0u);
}

// A display that stops answering holds whatever waits on it; Ctrl-C still ends the process.
TEST_F(DesktopBinary, CtrlCEndsTheProcessWhileTheDisplayIsStopped) {
  ASSERT_TRUE(stub_.process->wait_for_out("DesktopInjector ready"));
  auto page = WsClient::connect(stub_.port);
  page->read_text();
  hold_button_and_keys(*page, observer_);
  ::kill(xvfb_.pid(), SIGSTOP);
  // These wait on the stopped server while holding the input layer.
  page->send_text(R"({"kind":"rc-key","usage":5,"down":true})");
  page->send_text(R"({"kind":"rc-mouse-move","x":0.1,"y":0.1})");
  ASSERT_TRUE(eventually([&] { return unread_request_bytes(xvfb_.pid()) > 0; }))
      << "the key's request never reached the server";
  const auto interrupted = std::chrono::steady_clock::now();
  stub_.process->signal(SIGINT);
  const auto status = stub_.process->wait(10s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - interrupted);
  ::kill(xvfb_.pid(), SIGCONT);
  EXPECT_EQ(status, 0);
  std::printf("Ctrl-C with the display stopped ended the process after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_NE(stub_.process->out().find("input could not be stopped and released in time"),
            std::string::npos)
      << stub_.process->out();
}

// The size a point is scaled to is not asked on every move but kept until the server announces a
// change. After each change made under the running stub a move lands where a fresh query of the
// size puts it: libxdo's own query, which xdotool makes (the first Xinerama screen, else the root
// window), so the pixels are those the stub always hit. Between two steps the pointer goes to the
// corner, so that a move that does not happen cannot pass for one that does.
TEST_F(DesktopBinary, AMoveAfterTheScreenChangesLandsWhereAFreshQueryOfTheSizePutsIt) {
  ASSERT_TRUE(stub_.process->wait_for_out("DesktopInjector ready"));
  auto page = WsClient::connect(stub_.port);
  page->read_text();
  const EnvChanges display{{"DISPLAY", xvfb_.display()}};
  auto xrandr = [&](std::vector<std::string> args) {
    const RunResult ran = run("/usr/bin/xrandr", args, display);
    ASSERT_EQ(ran.status, 0) << ran.err;
  };
  // The mode list of Xvfb's one output is its start-up size only; a smaller mode is added first.
  xrandr({"--newmode", "small", "40", "800", "840", "968", "1056", "600", "601", "605", "628"});
  xrandr({"--addmode", "screen", "small"});
  struct Step {
    const char* name;
    std::vector<std::vector<std::string>> changes;
  };
  const Step steps[] = {
      {"as started", {}},
      {"a smaller mode and framebuffer",
       {{"--output", "screen", "--mode", "small", "--fb", "800x600"}}},
      // Xinerama's screen is the output's mode, not the larger framebuffer around it.
      {"a framebuffer larger than the mode", {{"--fb", "1100x700"}}},
      // No output on: Xinerama is off and the root window's size counts.
      {"the output off", {{"--output", "screen", "--off", "--fb", "1100x700"}}},
      // A monitor set by hand is announced only as the root window's ConfigureNotify.
      {"a monitor set by hand", {{"--setmonitor", "half", "500/100x300/100+0+0", "none"}}},
      {"the monitor deleted and the output back",
       {{"--delmonitor", "half"},
        {"--output", "screen", "--mode", "1280x800", "--fb", "1280x800"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    page->send_text(R"({"kind":"rc-mouse-move","x":0,"y":0})");
    ASSERT_TRUE(observer_.wait_for_pointer(0, 0, 5s));
    for (const auto& change : step.changes) xrandr(change);
    const RunResult query = run("/usr/bin/xdotool", {"getdisplaygeometry"}, display);
    ASSERT_EQ(query.status, 0) << query.err;
    unsigned width = 0;
    unsigned height = 0;
    ASSERT_EQ(std::sscanf(query.out.c_str(), "%u %u", &width, &height), 2) << query.out;
    page->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.75})");
    // As the stub scales: in 32-bit floats, truncated.
    const int x = static_cast<int>(0.5f * static_cast<float>(width));
    const int y = static_cast<int>(0.75f * static_cast<float>(height));
    EXPECT_TRUE(observer_.wait_for_pointer(x, y, 5s))
        << width << "x" << height << ": expected " << x << "," << y << ", the pointer is at "
        << observer_.pointer().first << "," << observer_.pointer().second;
  }
}

TEST(DesktopBinaryDisplayLoss, AfterTheDisplayDiesPagesGetErrorsAndANotReadyGreeting) {
  Xvfb xvfb;
  RunningStub stub = start_stub({}, {{"DISPLAY", xvfb.display()}});
  ASSERT_TRUE(stub.process->wait_for_out("DesktopInjector ready"));
  auto page = WsClient::connect(stub.port);
  page->read_text();
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{"shift":true}})");
  page->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  page->send_text(R"({"kind":"rc-clip-request"})");  // answered after the two above are done
  page->read_text();
  xvfb.kill();

  page->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  EXPECT_EQ(page->read_text(),
            R"({"kind":"rc-error","code":"inject_failed","message":"main_display failed"})");
  page->send_text(R"({"kind":"rc-key","usage":5,"down":true,"mods":{"shift":true}})");
  EXPECT_EQ(
      page->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0005"})");
  page->send_text(R"({"kind":"rc-release-all"})");
  EXPECT_EQ(
      page->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0004"})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-clip-value")"));

  auto late = WsClient::connect(stub.port);
  EXPECT_NE(late->read_text().find(R"("x11_inject":false)"), std::string::npos);
  page->close();
  late->close();
  EXPECT_FALSE(stub.process->wait(200ms).has_value()) << "the stub ended: " << stub.process->err();
  stub.process->signal(SIGINT);
  EXPECT_EQ(stub.process->wait(10s), 0);
  // Nothing but the stub's own log lines: the libraries say nothing on their own.
  EXPECT_EQ(stub.process->err(), "");
  std::istringstream out(stub.process->out());
  for (std::string line; std::getline(out, line);) {
    EXPECT_TRUE(line.starts_with("20")) << "not a log line: " << line;
  }
}

// --keys physical: a page's key presses the key at that position, and the desktop's layout
// (German here) decides what it types; the start-up log names the mode in force.
TEST(DesktopBinaryKeys, PhysicalKeysTypeWhatTheDesktopsLayoutGives) {
  Xvfb xvfb;
  ASSERT_EQ(std::system(("setxkbmap -display " + xvfb.display() + " de").c_str()), 0);
  XObserver observer{xvfb.display()};
  RunningStub stub = start_stub({"--keys", "physical"}, {{"DISPLAY", xvfb.display()}});
  ASSERT_TRUE(stub.process->wait_for_out(" INFO key mode asked=physical keys=physical\n"))
      << stub.process->out();
  auto page = WsClient::connect(stub.port);
  page->read_text();
  page->send_text(R"({"kind":"rc-key","usage":28,"down":true})");  // KeyY
  page->send_text(R"({"kind":"rc-key","usage":28,"down":false})");
  ASSERT_TRUE(observer.wait_for_events(2));
  EXPECT_EQ(observer.typed(), (V{"down z", "up z"}));
  EXPECT_EQ(observer.keys_down(), V{});
}

}  // namespace
