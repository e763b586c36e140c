#pragma once
// Whether a server behind a Unix socket is up: the socket file exists from bind() on, but a
// client is refused until the server listens.

#include <string>

namespace testing_support {

bool accepts_connections(const std::string& socket_path);

}  // namespace testing_support
