#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

std::unique_ptr<Process> Process::spawn(const std::string& path,
                                        const std::vector<std::string>& args,
                                        const EnvChanges& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // A test run started by a service manager must not hand its variables on: the stub would take
  // itself for a service. Tests that want one set it explicitly.
  for (const char* name : {"INVOCATION_ID", "NOTIFY_SOCKET", "LISTEN_PID", "LISTEN_FDS",
                           "LISTEN_FDNAMES", "JOURNAL_STREAM"}) {
    vars.erase(name);
  }
  for (const auto& [name, value] : env) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : vars) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    setpgid(0, 0);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->out_thread_ =
      std::thread([p = process.get(), fd = out_pipe[0]] { p->reader(fd, &p->out_); });
  process->err_thread_ =
      std::thread([p = process.get(), fd = err_pipe[0]] { p->reader(fd, &p->err_); });
  return process;
}

void Process::reader(int fd, std::string* sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    sink->append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mutex_);
  --open_streams_;
  changed_.notify_all();
}

Process::~Process() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    wait(10s);
  }
  if (out_thread_.joinable()) out_thread_.join();
  if (err_thread_.joinable()) err_thread_.join();
}

std::string Process::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Process::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool Process::wait_for_out(const std::string& needle, std::chrono::milliseconds deadline) {
  return wait_for_out_if(
      [&](const std::string& out) { return out.find(needle) != std::string::npos; }, deadline);
}

bool Process::wait_for_out_if(const std::function<bool(const std::string&)>& pred,
                              std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    if (pred(out_)) return true;
    if (open_streams_ == 0) return false;
    if (changed_.wait_until(lock, until) == std::cv_status::timeout) return pred(out_);
  }
}

std::optional<int> Process::wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int raw = 0;
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // Let the readers drain what the child wrote before it ended.
      if (out_thread_.joinable()) out_thread_.join();
      if (err_thread_.joinable()) err_thread_.join();
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

RunResult run(const std::string& path, const std::vector<std::string>& args, const EnvChanges& env,
              std::chrono::milliseconds deadline) {
  auto process = Process::spawn(path, args, env);
  const auto status = process->wait(deadline);
  if (!status) {
    process->signal(SIGKILL);
    process->wait(5s);
  }
  return RunResult{status.value_or(-1), process->out(), process->err()};
}

std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string stub_binary() {
  if (const char* path = std::getenv("STUB_BINARY"); path != nullptr && *path != '\0') return path;
  return STUB_BINARY;
}

}  // namespace testing_support
