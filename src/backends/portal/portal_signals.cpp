#include "backends/portal/portal_signals.h"

#include <fmt/format.h>

#include <cstring>
#include <memory>

#include "backends/portal/portal_message.h"
#include "backends/portal/portal_request.h"

namespace portal {

namespace {

// The signal handlers only hand the message over: slots may then be dropped by the step they
// lead to, which sd-bus does not allow from inside the dispatch of their own match.
struct Handoff {
  PortalBus* bus;
  SignalHandler handle;
};

int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* handoff = static_cast<Handoff*>(userdata);
  std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(m), sd_bus_message_unref);
  (void)handoff->bus->post(
      [handle = handoff->handle, held](sd_bus* bus) { handle(bus, held.get()); });
  return 0;
}

}  // namespace

// The handoff lives as long as the slot.
Result<SdBusSlot> subscribe_as_task(PortalBus& owner, SignalHandler handle, std::string_view what,
                                    const AddMatch& add) {
  auto* handoff = new Handoff{&owner, std::move(handle)};
  sd_bus_slot* slot = nullptr;
  const int r = add(&slot, on_signal, handoff);
  if (r < 0) {
    delete handoff;
    return fail(fmt::format("{}: {}", what, std::strerror(-r)));
  }
  (void)sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<Handoff*>(p); });
  return SdBusSlot(slot);
}

Result<SdBusSlot> subscribe(sd_bus* bus, PortalBus& owner, const std::string& path,
                            std::string_view interface, const char* member, SignalHandler handle) {
  return subscribe_as_task(
      owner, std::move(handle), fmt::format("cannot subscribe to {}", member),
      [&](sd_bus_slot** slot, sd_bus_message_handler_t callback, void* userdata) {
        return sd_bus_match_signal(bus, slot, c_str(kService).c_str(), path.c_str(),
                                   c_str(interface).c_str(), member, callback, userdata);
      });
}

Result<SdBusSlot> subscribe_vanished(sd_bus* bus, PortalBus& owner, SignalHandler handle) {
  const std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}',arg2=''",
      kService);
  return subscribe_as_task(
      owner, std::move(handle), "cannot watch the desktop portal",
      [&](sd_bus_slot** slot, sd_bus_message_handler_t callback, void* userdata) {
        return sd_bus_add_match(bus, slot, rule.c_str(), callback, userdata);
      });
}

}  // namespace portal
