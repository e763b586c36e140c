#pragma once

/// Logs that no X11 connection could be made, as the input layer words it: a warning naming the
/// failure, then an error. Used wherever the process tries the display and finds it unreachable.
void log_x11_connection_failure() noexcept;
