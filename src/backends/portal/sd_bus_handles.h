#pragma once
// Ownership of sd-bus handles: a bus is flushed and closed, a message or slot unreferenced, an
// error freed. Header-only; every file that includes it links libsystemd.

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

struct SdBusClose {
  void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using SdBus = std::unique_ptr<sd_bus, SdBusClose>;

struct SdBusMessageUnref {
  void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using SdBusMessage = std::unique_ptr<sd_bus_message, SdBusMessageUnref>;

/// A match or a pending call: dropping it ends the subscription.
struct SdBusSlotUnref {
  void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using SdBusSlot = std::unique_ptr<sd_bus_slot, SdBusSlotUnref>;

/// An sd_bus_error that frees itself.
class SdBusError {
 public:
  SdBusError() = default;
  SdBusError(const SdBusError&) = delete;
  SdBusError& operator=(const SdBusError&) = delete;
  ~SdBusError() { sd_bus_error_free(&error_); }
  sd_bus_error* get() noexcept { return &error_; }
  /// "name: message", or `fallback` when the error was never set.
  [[nodiscard]] std::string text(int r) const {
    if (sd_bus_error_is_set(&error_) == 0) return std::string("error ") + std::to_string(-r);
    std::string out = error_.name != nullptr ? error_.name : "";
    if (error_.message != nullptr) out += std::string(out.empty() ? "" : ": ") + error_.message;
    return out;
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};
