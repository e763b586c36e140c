#pragma once
// TCP has no SO_PEERCRED, but both ends of a loopback connection are sockets of this host: the
// kernel knows the user that owns the client's end, found by its address and port.

#include <sys/types.h>

#include <optional>

#include "support/error.h"

/// The owner of the client end of the accepted connection `fd`, or nullopt when that end is
/// already closed (gone, or in TIME-WAIT, which keeps no owner). Asks the kernel's socket
/// diagnostics and falls back to /proc/net/tcp where those are not available (IPv4 only).
Result<std::optional<uid_t>> client_socket_owner(int fd);
