#include "backends/x11/x11_connection_failure.h"

#include "support/logging.h"

void log_x11_connection_failure() noexcept {
  logging::emit(logging::Level::Warn, targets::xdo_input,
                "failed to establish x11 connection: no connection could be established: "
                "(establishing a connection to the display name was unsuccessful)");
  logging::emit(logging::Level::Error, targets::xdo_input, "no successful connection");
}
