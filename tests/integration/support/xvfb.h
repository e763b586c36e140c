#pragma once
// A private X server for one test: Xvfb on a free display number, stopped by PID.

#include <sys/types.h>

#include <string>

namespace testing_support {

class Xvfb {
 public:
  /// Starts Xvfb with -displayfd (no race for the number) and waits until it accepts clients.
  /// Throws std::runtime_error when it does not come up within 15 s.
  explicit Xvfb(const std::string& screen = "1280x800x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  /// ":N", for DISPLAY.
  [[nodiscard]] const std::string& display() const { return display_; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Ends the server at once (SIGKILL), as a crash would.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace testing_support
