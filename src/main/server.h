#pragma once
#include <csignal>
#include <cstdint>
#include <memory>

#include "main/session.h"
#include "support/error.h"

/// The bound listening socket on 127.0.0.1, before the accept loop uses it.
class Listener {
 public:
  /// Creates a non-blocking, close-on-exec socket with address reuse, bound to 127.0.0.1:port and
  /// listening with a backlog of 128. Fails with "failed to bind 127.0.0.1:PORT" and the OS error.
  static Result<Listener> bind_loopback(std::uint16_t port);
  /// Takes ownership of a socket already listening on 127.0.0.1:port (socket activation).
  static Listener adopt(int fd, std::uint16_t port) { return Listener(fd, port); }
  Listener(Listener&& other) noexcept : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  /// The configured port (0 stays 0); actual_port() asks the socket.
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::uint16_t actual_port() const;
  /// Hands the descriptor over to the accept loop.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  Listener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
  int fd_;
  std::uint16_t port_;
};

/// A signal that ends the stub: held input is stopped and released (at most 2 s, however the
/// display answers), then the process exits with `exit_status`.
struct StopSignal {
  int number;
  const char* log_line;  // INFO, when it arrives
  int exit_status;
};

/// Ctrl-C and a service manager's stop are the user's wish and end cleanly (0); a hang-up (the
/// terminal went away) ends with 128 + SIGHUP, the status a shell reports for it.
inline constexpr StopSignal kStopSignals[] = {
    {SIGINT, "ctrl-c received, releasing any stuck buttons", 0},
    {SIGTERM, "SIGTERM received, releasing any stuck buttons", 0},
    {SIGHUP, "SIGHUP received, releasing any stuck buttons", 128 + SIGHUP},
};

/// Runs the runtime until the accept loop fails: sessions on a runtime thread of their own, the
/// accept loop and the stop-signal watcher on the calling thread. Returns only with a fatal
/// error; a runtime that cannot be built is one ("Failed building the Runtime"). Accepting goes
/// on through a shortage of descriptors or memory, retried every 100 ms.
Error serve(Listener listener, SessionShared shared);
