#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/banner_examples.h"
#include "support/process.h"
#include "support/xvfb.h"

using namespace testing_support;

namespace {

const std::string ready_example = std::string(kReadyBanner) + "\n";
const std::string unreachable_example = std::string(kUnreachableBanner) + "\n";

// No compositor answers in these tests, so no Wayland input backend is available.
const std::string wayland_example =
    "+---------------------------------------------------------+\n"
    "| quorvane-rc-stub permission check                       |\n"
    "|   OS:                Linux                              |\n"
    "|   X11 injection:     NOT REACHABLE                      |\n"
    "|   Wayland input:     NOT AVAILABLE                      |\n"
    "|                                                         |\n"
    "|   Input injection WILL FAIL until the above is fixed.   |\n"
    "|                                                         |\n"
    "|   Wayland input works on wlroots compositors (sway,     |\n"
    "|   labwc, river, Hyprland, wayfire) and on KDE Plasma    |\n"
    "|   5.27 or later. On GNOME and elsewhere, switch to an   |\n"
    "|   X11 session (log out, pick a non-Wayland option at    |\n"
    "|   the login screen).                                    |\n"
    "+---------------------------------------------------------+\n";

struct PtyRun {
  int status = -1;
  std::string out;  // standard output and error as the terminal saw them
};

// Runs the binary with its standard output and error on a pseudo-terminal.
PtyRun run_on_terminal(const std::vector<std::string>& args, const EnvChanges& env) {
  PtyRun result;
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return result;
  if (pid == 0) {
    for (const auto& [name, value] : env) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::vector<std::string> argv_strings{stub_binary()};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{master, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the child has closed the terminal
    result.out.append(buffer, static_cast<std::size_t>(n));
  }
  close(master);
  // The terminal closes a moment before the child can be reaped.
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace

TEST(CheckMode, WithoutDisplayPrintsTheBlockedBannerAndExitsOne) {
  const struct {
    std::vector<std::string> args;
    std::optional<std::string> session;
  } cases[] = {
      {{"--check"}, std::nullopt},
      {{"--check"}, "x11"},
      {{"--check"}, "tty"},
      {{"--check", "--ignore-permissions"}, "x11"},
      {{"--check", "--no-permission-prompt"}, "x11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.session.value_or("(unset)"));
    const RunResult r =
        run(stub_binary(), c.args, {{"DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", c.session}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, unreachable_example);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CheckMode, ReachableDisplayPrintsTheReadyBannerAndExitsZero) {
  Xvfb xvfb;
  const RunResult r =
      run(stub_binary(), {"--check"}, {{"DISPLAY", xvfb.display()}, {"XDG_SESSION_TYPE", "x11"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ready_example);
  EXPECT_EQ(r.err, "");
}

// The key mode's row, after the checks: the mode the display will give, and why when it is not
// the one asked. `--keys us` asks for the default, whose banner is the one without the row.
TEST(CheckMode, AKeyModeAskedForIsNamedWithTheModeTheDisplayGives) {
  const auto with_keys = [](const std::string& banner, const std::string& value) {
    const std::string after = "|   X11 injection:";
    const std::size_t row_end = banner.find('\n', banner.find(after)) + 1;
    return banner.substr(0, row_end) + fmt::format("|   Keys:              {:<35}|\n", value) +
           banner.substr(row_end);
  };
  Xvfb evdev;
  Xvfb xfree86;
  ASSERT_EQ(std::system(fmt::format("setxkbmap -display {0} -keycodes xfree86 -print us | "
                                    "xkbcomp -w0 - {0} 2>/dev/null",
                                    xfree86.display())
                            .c_str()),
            0);
  struct Case {
    const char* keys;
    std::optional<std::string> display;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"physical", evdev.display(), 0,
       with_keys(ready_example, "physical (desktop layout decides)")},
      {"physical", xfree86.display(), 0,
       with_keys(ready_example, "us (physical needs evdev keycodes)")},
      {"physical", std::nullopt, 1,
       with_keys(unreachable_example, "physical (desktop layout decides)")},
      {"us", evdev.display(), 0, ready_example},
      {"us", xfree86.display(), 0, ready_example},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("--keys {} on {}", c.keys, c.display.value_or("no display")));
    const RunResult r = run(stub_binary(), {"--check", "--keys", c.keys},
                            {{"DISPLAY", c.display}, {"XDG_SESSION_TYPE", "x11"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(CheckMode, MissingDisplayLogsTheConnectionFailureBeforeTheBanner) {
  int number = 4000;
  while (access(fmt::format("/tmp/.X11-unix/X{}", number).c_str(), F_OK) == 0) ++number;
  const RunResult r = run(
      stub_binary(), {"--check"},
      {{"DISPLAY", fmt::format(":{}", number)}, {"XDG_SESSION_TYPE", "x11"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  ASSERT_TRUE(r.out.ends_with(unreachable_example)) << r.out;
  const std::string log = r.out.substr(0, r.out.size() - unreachable_example.size());
  const std::size_t warn = log.find(
      " WARN failed to establish x11 connection: no connection could be established: "
      "(establishing a connection to the display name was unsuccessful)\n");
  const std::size_t error = log.find(" ERROR no successful connection\n");
  EXPECT_NE(warn, std::string::npos) << log;
  EXPECT_NE(error, std::string::npos) << log;
  EXPECT_LT(warn, error);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

TEST(CheckMode, WaylandSessionShowsTheWaylandHint) {
  Xvfb xvfb;  // reachable, yet a Wayland session must not be probed
  for (const char* session : {"wayland", "WAYLAND"}) {
    SCOPED_TRACE(session);
    const RunResult r = run(stub_binary(), {"--check"},
                            {{"DISPLAY", xvfb.display()}, {"XDG_SESSION_TYPE", session}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, wayland_example);
  }
}

TEST(CheckMode, NoEscapeBytesEvenOnATerminal) {
  const PtyRun r =
      run_on_terminal({"--check"}, {{"DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", "wayland"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Wayland input works on wlroots compositors"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}
