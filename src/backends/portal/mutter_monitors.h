#pragma once
// Mutter's monitor configuration: any change of it ends the monitors' screen-cast streams, and
// mutter 48 says nothing more (the portal session stays, its streams gone).

#include "backends/portal/portal_bus.h"
#include "backends/portal/portal_signals.h"
#include "backends/portal/sd_bus_handles.h"
#include "support/error.h"

namespace portal {

/// Mutter's MonitorsChanged, as a task of `owner`'s bus thread.
Result<SdBusSlot> subscribe_monitors(sd_bus* bus, PortalBus& owner, SignalHandler handle);

}  // namespace portal
