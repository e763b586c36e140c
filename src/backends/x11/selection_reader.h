#pragma once
// The requestor side of CLIPBOARD: asking another application for its text.

#include <chrono>
#include <string>

#include "support/error.h"

namespace x11_selection {

/// Asks the CLIPBOARD owner for its text on a connection of this call's own, so its events never
/// mix with the serving thread's and a stuck owner holds up nobody but this caller. Text targets
/// are tried in order of preference, each wait bounded by `per_target_timeout` and the whole read
/// by one such wait per target (24 s for 4 s waits); STRING is read as ISO 8859-1, every other text
/// form must be valid UTF-8. A text above 64 MiB is refused without being held whole.
Result<std::string> read_clipboard(std::chrono::milliseconds per_target_timeout);

}  // namespace x11_selection
