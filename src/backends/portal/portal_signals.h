#pragma once
// The portal's signals as tasks of the bus thread: a Request's Response, a Session's Closed, and
// the portal's service losing its bus name.

#include <functional>
#include <string>
#include <string_view>

#include "backends/portal/portal_bus.h"
#include "backends/portal/sd_bus_handles.h"
#include "support/error.h"

namespace portal {

using SignalHandler = std::function<void(sd_bus*, sd_bus_message*)>;
/// Adds one match: sd_bus_match_signal or sd_bus_add_match with this callback and userdata.
using AddMatch = std::function<int(sd_bus_slot**, sd_bus_message_handler_t, void*)>;

/// A match added by `add` whose `handle` runs later, as a task of `owner`'s bus thread, so that it
/// may drop slots (its own among them); dropping the slot ends it. Fails with `what` and the
/// reason ("cannot subscribe to Closed: ...").
Result<SdBusSlot> subscribe_as_task(PortalBus& owner, SignalHandler handle, std::string_view what,
                                    const AddMatch& add);

/// The portal service's `member` signal from the object at `path`.
Result<SdBusSlot> subscribe(sd_bus* bus, PortalBus& owner, const std::string& path,
                            std::string_view interface, const char* member, SignalHandler handle);

/// The portal service's bus name losing its owner: no Closed can come then.
Result<SdBusSlot> subscribe_vanished(sd_bus* bus, PortalBus& owner, SignalHandler handle);

}  // namespace portal
