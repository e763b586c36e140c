#include "backends/portal/mutter_monitors.h"

#include <utility>

namespace portal {

namespace {

constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

}  // namespace

Result<SdBusSlot> subscribe_monitors(sd_bus* bus, PortalBus& owner, SignalHandler handle) {
  return subscribe_as_task(
      owner, std::move(handle), "cannot subscribe to MonitorsChanged",
      [&](sd_bus_slot** slot, sd_bus_message_handler_t callback, void* userdata) {
        return sd_bus_match_signal(bus, slot, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                                   "MonitorsChanged", callback, userdata);
      });
}

}  // namespace portal
