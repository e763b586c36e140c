#include "permissions/permission_step.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "permissions/banner.h"
#include "permissions/probe.h"

namespace {

// A file standing in for standard error; read back after the step.
class CapturedFd {
 public:
  CapturedFd() {
    char path[] = "/tmp/permission_step_XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
  }
  ~CapturedFd() { close(fd_); }
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] std::string text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  int fd_ = -1;
};

PermissionReport reachable(bool passed) {
  PermissionReport report;
  report.x11_inject = passed;
  return report;
}

struct StepCase {
  const char* name;
  std::vector<PermissionReport> probes;  // what each successive probe returns
  bool no_prompt;
  bool ignore;
  int expected_probes;
  bool banner;
};

}  // namespace

TEST(PermissionStep, ProbesAndPrintsPerFlags) {
  setenv("XDG_SESSION_TYPE", "x11", 1);
  PermissionReport monitoring_only;
  monitoring_only.input_monitoring = false;
  const StepCase cases[] = {
      {"ready: one probe, no banner", {reachable(true)}, false, false, 1, false},
      {"blocked: prompts then a second probe",
       {reachable(false), reachable(false)},
       false,
       false,
       2,
       true},
      {"blocked, no prompt: one probe", {reachable(false)}, true, false, 1, true},
      {"second probe replaces the first",
       {reachable(false), reachable(true)},
       false,
       false,
       2,
       false},
      {"blocked, ignored: still prompts, prints nothing",
       {reachable(false), reachable(false)},
       false,
       true,
       2,
       false},
      {"advisory failure prompts but looks ready",
       {monitoring_only, monitoring_only},
       false,
       false,
       2,
       false},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFd err;
    std::size_t calls = 0;
    run_permission_step(
        c.no_prompt, c.ignore, [&] { return c.probes.at(std::min(calls++, c.probes.size() - 1)); },
        err.fd());
    EXPECT_EQ(calls, static_cast<std::size_t>(c.expected_probes));
    EXPECT_EQ(err.text(),
              c.banner ? render_permission_banner(c.probes.back(), false,
                                                  read_probe_environment().xdg_session_type) +
                             "\n"
                       : std::string());
  }
  unsetenv("XDG_SESSION_TYPE");
}

// A start-up whose injector is built already names the mode that injector gives.
TEST(PermissionStep, BannerNamesTheKeyModeInForce) {
  CapturedFd err;
  run_permission_step(
      true, false, [] { return reachable(false); }, err.fd(), KeyMode::Physical, KeyMode::Us);
  EXPECT_NE(err.text().find("|   Keys:              us (physical needs evdev keycodes) |\n"),
            std::string::npos)
      << err.text();
}

TEST(PermissionStep, BannerIsColouredOnlyOnATerminal) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const auto unreachable = [] { return reachable(false); };
  run_permission_step(true, false, unreachable, slave);
  std::string seen;
  char buf[4096];
  const int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;)
    seen.append(buf, static_cast<std::size_t>(n));
  close(slave);
  close(master);
  EXPECT_NE(seen.find("\x1b[31mNOT REACHABLE\x1b[0m"), std::string::npos) << seen;
}
