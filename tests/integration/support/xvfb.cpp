#include "support/xvfb.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace testing_support {

namespace {

// Starts Xvfb on display `number` and returns its pid once it accepts clients, or -1 when that
// display is taken (Xvfb then exits without writing the number).
pid_t start_on(int number, const std::string& screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // -displayfd needs an inherited descriptor: move the write end to 3 without CLOEXEC.
    dup2(fds[1], 3);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    setpgid(0, 0);
    const std::string display = fmt::format(":{}", number);
    // A held key repeats only after 10 s, not the usual 0.6 s: when two pages take turns at the
    // keyboard on a loaded machine, one page's key may stay down longer than 0.6 s between its
    // press and its release, and the repeat adds letters the pages never sent.
    execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", "3", "-screen", "0", screen.c_str(),
           "-nolisten", "tcp", "-noreset", "-ardelay", "10000", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string written;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fds[0], POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char c = 0;
    const ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    written.push_back(c);
  }
  close(fds[0]);
  if (written == std::to_string(number)) return pid;
  ::kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

// Numbers are drawn at random from a wide range rather than scanned from 0 as -displayfd alone
// does: a server that is still shutting down keeps its abstract socket after it gave up its lock
// file, and a new server on that number would share the name with it.
Xvfb::Xvfb(const std::string& screen) {
  std::random_device entropy;
  std::uniform_int_distribution<int> pick(1000, 60000);
  for (int attempt = 0; attempt < 20 && pid_ < 0; ++attempt) {
    const int number = pick(entropy);
    pid_ = start_on(number, screen);
    if (pid_ > 0) display_ = fmt::format(":{}", number);
  }
  if (pid_ < 0) throw std::runtime_error("Xvfb did not start");
}

void Xvfb::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();
}

}  // namespace testing_support
