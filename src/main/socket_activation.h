#pragma once
// Socket activation: the service manager binds the port and passes the listening socket as fd 3,
// announced by LISTEN_FDS (how many) and LISTEN_PID (for which process).

#include <cstdint>
#include <optional>

#include "support/error.h"

struct ActivatedSocket {
  int fd;
  std::uint16_t port;
};

/// Takes the socket passed to this process, if any, and removes LISTEN_PID, LISTEN_FDS and
/// LISTEN_FDNAMES from the environment. nullopt when no socket was passed or when the variables
/// name another process. Fails unless exactly one socket was passed and it is a TCP socket
/// listening on 127.0.0.1; the socket is made non-blocking and close-on-exec.
Result<std::optional<ActivatedSocket>> take_activated_socket();

/// Checks that `fd` is a TCP socket listening on 127.0.0.1 and returns its port.
Result<std::uint16_t> check_loopback_listener(int fd);
