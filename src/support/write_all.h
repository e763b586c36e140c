#pragma once

#include <string_view>

/// Writes all of `text` to `fd`, retrying short writes and EINTR. A stream that is closed or
/// failing loses the rest of the text, never the process: nothing is reported.
void write_all(int fd, std::string_view text) noexcept;
