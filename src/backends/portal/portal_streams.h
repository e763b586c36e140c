#pragma once
// The screen-cast streams a Start answers with: the monitors absolute motion reaches.

#include <vector>

#include "backends/portal/sd_bus_handles.h"
#include "backends/portal/stream_layout.h"

namespace portal {

/// Reads Start's "streams" variant, a(ua{sv}) with each stream's "position" and "size" in logical
/// pixels, into `out`; a stream without a usable size is left out. False when it is unreadable.
bool read_streams(sd_bus_message* m, std::vector<PortalStream>& out);

}  // namespace portal
