#include "wayland_desktop.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include "wayland/headless_compositor.h"
#include "wayland/headless_mutter.h"

extern char** environ;

namespace bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HeadlessCompositor;
using testing_support::HeadlessMutter;

const char* desktop_name(DesktopKind kind) {
  switch (kind) {
    case DesktopKind::Sway:
      return "sway";
    case DesktopKind::Kwin:
      return "KWin";
    case DesktopKind::Mutter:
      return "mutter + portal stand-in";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// Names the first program that is absent or not executable, in the order listed, and nullopt when
// the desktop can be started.
std::optional<std::string> desktop_missing(DesktopKind kind) {
  std::vector<const char*> needed;
  switch (kind) {
    case DesktopKind::Sway:
      needed = {"/usr/bin/sway"};
      break;
    case DesktopKind::Kwin:
      needed = {"/usr/bin/kwin_wayland"};
      break;
    case DesktopKind::Mutter:
      needed = {"/usr/bin/mutter", "/usr/bin/pipewire", "/usr/bin/dbus-daemon"};
      break;
  }
  for (const char* path : needed) {
    if (::access(path, X_OK) != 0) return fmt::format("{} is not installed", path);
  }
  return std::nullopt;
}

namespace {

// KWin offers fake input only to executables a desktop entry in its data folders names, and the
// fixture writes the stub's alone. The reference client's goes beside it; KWin's service cache
// sees the folder change at the client's first request for the interface.
void grant_fake_input(const HeadlessCompositor& kwin, const std::string& executable) {
  // Two levels above the socket: for a socket at H/run/name this is H, and the entry goes to
  // H/data/applications.
  const fs::path home = fs::path(kwin.socket_path()).parent_path().parent_path();
  const fs::path applications = home / "data" / "applications";
  fs::create_directories(applications);
  // The temporary stream is closed at the end of the statement, so the entry is on disk on return.
  // canonical resolves links and throws when the executable does not exist.
  std::ofstream(applications / "quorvane-bench-reference.desktop")
      << "[Desktop Entry]\nType=Application\nName=bench reference\nExec="
      << fs::canonical(executable).string()
      << "\nNoDisplay=true\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n";
}

}  // namespace

WaylandDesktop::WaylandDesktop(DesktopKind kind) : kind_(kind) {
  testing_support::WaylandObserver::Layout layout;
  std::string socket;
  switch (kind) {
    case DesktopKind::Sway:
      compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::Sway);
      layout = {{"HEADLESS-1", {0, 0, 1280, 800}},
                {"HEADLESS-2", {HeadlessCompositor::kSecondOutputX, 0, 800, 500}}};
      first_output_ = "HEADLESS-1";
      // The box is what page_move divides by, so it has to span all outputs, not just the first
      // one.
      box_width_ = HeadlessCompositor::kLayoutWidth;
      box_height_ = HeadlessCompositor::kLayoutHeight;
      socket = compositor_->socket_path();
      break;
    case DesktopKind::Kwin:
      compositor_ = std::make_unique<HeadlessCompositor>(HeadlessCompositor::Kind::Kwin);
      grant_fake_input(*compositor_, REFERENCE_CLIENT);
      layout = {
          {"Virtual-0", {0, 0, HeadlessCompositor::kKwinWidth, HeadlessCompositor::kKwinHeight}}};
      first_output_ = "Virtual-0";
      box_width_ = HeadlessCompositor::kKwinWidth;
      box_height_ = HeadlessCompositor::kKwinHeight;
      socket = compositor_->socket_path();
      break;
    case DesktopKind::Mutter:
      mutter_ = std::make_unique<HeadlessMutter>();
      layout = HeadlessMutter::layout();
      first_output_ = "Meta-0";
      box_width_ = HeadlessMutter::kSecondMonitor[0] + HeadlessMutter::kSecondMonitor[2];
      box_height_ = HeadlessMutter::kSecondMonitor[3];
      socket = mutter_->socket_path();
      break;
  }
  // Made last, since it needs the socket of a compositor that is already there.
  observer_ = std::make_unique<testing_support::WaylandObserver>(socket, layout);
}

// The observer goes first, while the compositor it watches still exists.
WaylandDesktop::~WaylandDesktop() {
  observer_.reset();
  mutter_.reset();
  compositor_.reset();
}

// The constructor fills exactly one of mutter_ and compositor_, so one test picks the right one.
testing_support::EnvChanges WaylandDesktop::env() const {
  return mutter_ ? mutter_->env() : compositor_->env();
}

// Aims at the pixel's centre, so that rounding does not tip the point into a neighbour. In a box
// 1280 wide, x = 640 becomes 640.5 / 1280 = 0.500391.
std::string WaylandDesktop::page_move(int x, int y) const {
  const double fx = (x + 0.5) / box_width_;
  const double fy = (y + 0.5) / box_height_;
  return fmt::format(R"({{"kind":"rc-mouse-move","x":{:.6f},"y":{:.6f}}})", fx, fy);
}

// Only wlroots takes an extent with the point; for the others it stays 0. stream keeps its default
// of 0, so on the portal x and y count within the first stream.
ReferenceCommand WaylandDesktop::reference_move(int x, int y) const {
  ReferenceCommand command;
  command.x = x;
  command.y = y;
  if (kind_ == DesktopKind::Sway) {
    command.x_extent = static_cast<std::uint32_t>(box_width_);
    command.y_extent = static_cast<std::uint32_t>(box_height_);
  }
  return command;
}

const char* WaylandDesktop::reference_protocol() const {
  switch (kind_) {
    case DesktopKind::Sway:
      return "wlroots";
    case DesktopKind::Kwin:
      return "kwin";
    case DesktopKind::Mutter:
      return "portal";
  }
  return "?";
}

// Reads the greeting here, so the page's next read_text gets the answer to its own first request.
// Throws with the stub's output when input would not reach the desktop, before anything is timed.
StubOnDesktop start_stub_on(const WaylandDesktop& desktop) {
  StubOnDesktop on{testing_support::start_stub({}, desktop.env()), nullptr, {}};
  on.page = testing_support::WsClient::connect(on.stub.port);
  on.greeting = on.page->read_text();
  if (on.greeting.find(R"("wayland_inject":true)") == std::string::npos) {
    throw std::runtime_error("the stub's greeting says input does not reach the desktop: " +
                             on.greeting + "\n" + on.stub.process->out() + on.stub.process->err());
  }
  return on;
}

// Returns at the next message, whatever it is, so every earlier reply must have been read already.
void barrier(testing_support::WsClient& page) {
  page.send_text(R"({"kind":"rc-clip-request"})");
  page.read_text();
}

ReferenceClient::ReferenceClient(const WaylandDesktop& desktop) {
  int pair[2];
  // SEQPACKET keeps message boundaries: one write is one whole command, and one read is the whole
  // answer.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  std::map<std::string, std::string> variables;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The desktop's variables win over the inherited ones, and one without a value is removed.
  for (const auto& [name, value] : desktop.env()) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  // envp points into the strings of entries, so entries must be complete before this and outlive
  // the spawn.
  std::vector<char*> envp;
  for (auto& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string path = REFERENCE_CLIENT;
  std::string protocol = desktop.reference_protocol();
  char* argv[] = {path.data(), protocol.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 3);  // dup2 clears close-on-exec
  const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  fd_ = pair[0];
  if (spawned != 0) {
    ::close(fd_);
    throw std::runtime_error("cannot start " + path);
  }
  // Our copy of the client's end is closed by now, so a client that dies early ends the wait with
  // a read of 0 instead of using up the 30 s.
  pollfd pfd{fd_, POLLIN, 0};
  char answer[512] = {};
  ssize_t got = -1;
  if (::poll(&pfd, 1, 30'000) > 0) got = ::read(fd_, answer, sizeof answer - 1);
  const std::string said = got > 0 ? std::string(answer, static_cast<std::size_t>(got)) : "";
  // Any other answer becomes the exception's text. The destructor does not run when a constructor
  // throws, so the child is killed and reaped and the socket closed here.
  if (said != "ready") {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(fd_);
    throw std::runtime_error(said.empty() ? "the reference client did not start" : said);
  }
}

// Asks the client to quit and gives it about 2 s (200 checks, 10 ms apart) before killing it;
// either way the child is reaped.
ReferenceClient::~ReferenceClient() {
  ReferenceCommand quit;
  quit.op = ReferenceCommand::kQuit;
  send(quit);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      ::close(fd_);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(fd_);
}

// Sends the struct's raw bytes, so the client must be built with the same layout. A failed write
// is ignored, but SIGPIPE must be ignored too, or a client that is gone would end the bench.
void ReferenceClient::send(const ReferenceCommand& command) const {
  (void)!::write(fd_, &command, sizeof command);
}

// Accepts a distance of up to 1 on each axis: for x = 100, anything from 99 to 101. The position
// is checked before the deadline, so even a deadline of 0 gets one look.
bool wait_for_pointer(const testing_support::WaylandObserver& observer, const std::string& output,
                      int x, int y, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    const auto spot = observer.pointer();
    if (spot && spot->output == output && std::abs(spot->x - x) <= 1.0 &&
        std::abs(spot->y - y) <= 1.0) {
      return true;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(20us);
  }
}

std::size_t count_events(const testing_support::WaylandObserver& observer,
                         const std::string& line) {
  std::size_t n = 0;
  for (const auto& event : observer.events()) n += event == line;
  return n;
}

// count is a total over the observer's events, not a number of new ones: with 3 such lines there
// already, waiting for one more takes count 4. The time returned is when the poll saw the line,
// which can trail its arrival by a step or more.
std::optional<Clock::time_point> wait_for_events(const testing_support::WaylandObserver& observer,
                                                 const std::string& line, std::size_t count,
                                                 std::chrono::milliseconds deadline,
                                                 std::chrono::microseconds step) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (count_events(observer, line) >= count) return Clock::now();
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(step);
  }
}

int run_on_every_desktop(bool (*measure)(DesktopKind kind)) {
  signal(SIGPIPE, SIG_IGN);
  fmt::print("stub under test: {}\n", testing_support::stub_binary());
  bool met = true;
  int measured = 0;
  for (const DesktopKind kind : kAllDesktops) {
    if (const auto missing = desktop_missing(kind)) {
      fmt::print("{}: skipped, {}\n", desktop_name(kind), *missing);
      continue;
    }
    try {
      // measure stands before met, so a missed goal on one desktop does not keep the next from
      // being measured.
      met = measure(kind) && met;
      ++measured;
    } catch (const std::exception& e) {
      fmt::print("{}: not measured: {}\n", desktop_name(kind), e.what());
      met = false;
    }
    // Shows each desktop's figures as soon as they are done, even when stdout is a pipe or a file.
    std::fflush(stdout);
  }
  if (measured == 0) {
    fmt::print("no desktop measured\n");
    return 0;
  }
  fmt::print("goals {}\n", met ? "met" : "NOT met");
  return 0;
}

}  // namespace bench
