#pragma once
// Runs a program as a child with its standard output and error captured, for tests.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

using namespace std::chrono_literals;

/// Changes to the child's environment: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

class Process {
 public:
  /// Starts `path` with `args` (argv[0] is `path`); standard input is /dev/null.
  static std::unique_ptr<Process> spawn(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const EnvChanges& env = {});
  ~Process();  // kills a child still running, then reaps it

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;
  /// Waits until standard output contains `needle`; false at the deadline or when the child ended.
  bool wait_for_out(const std::string& needle, std::chrono::milliseconds deadline = 10s);
  /// Waits until `pred(out)` holds.
  bool wait_for_out_if(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds deadline = 10s);
  /// The exit status (or 128 + signal number), or nullopt when still running at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = 10s);
  void signal(int sig) const;

 private:
  Process() = default;
  void reader(int fd, std::string* sink);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_streams_ = 2;
  std::thread out_thread_;
  std::thread err_thread_;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};
/// Runs to completion (killed after `deadline`, status then -1).
RunResult run(const std::string& path, const std::vector<std::string>& args,
              const EnvChanges& env = {}, std::chrono::milliseconds deadline = 20s);

/// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

/// Path of the stub binary under test.
std::string stub_binary();

}  // namespace testing_support
