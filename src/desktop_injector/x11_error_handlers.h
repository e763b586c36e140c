#pragma once

/// Replaces Xlib's default error handlers, which end the process, with ones that log and return.
/// Call once before the first Xlib connection.
void install_x_error_handlers();
