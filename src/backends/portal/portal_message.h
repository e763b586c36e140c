#pragma once
// Writing and reading the portal's D-Bus messages: method calls sent without waiting, option
// dictionaries, and the a{sv} results a Response carries. With the bus held (PortalBus), like
// every sd-bus call.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backends/portal/portal_request.h"
#include "backends/portal/sd_bus_handles.h"
#include "support/error.h"

namespace portal {

/// Method calls answer at once (a dialog answers later, through Response): a portal that takes
/// longer than this is stuck, and a key must not wait on it longer.
inline constexpr std::uint64_t kCallTimeoutUs = 5'000'000;

/// sd-bus takes C strings; the portal's names are views.
inline std::string c_str(std::string_view text) { return std::string(text); }

/// What is left until `deadline`, in microseconds, as sd-bus timeouts take it; at least 1 ms.
std::uint64_t micros_until(std::chrono::steady_clock::time_point deadline);

/// Calls `member` on the portal object at `path` without waiting for the answer: a portal that
/// stopped answering must not hold the bus thread, and nothing is done differently when the call
/// fails.
void send_no_reply(sd_bus* bus, const std::string& path, std::string_view interface,
                   const char* member, const char* signature, auto... args) {
  (void)sd_bus_call_method_async(bus, nullptr, c_str(kService).c_str(), path.c_str(),
                                 c_str(interface).c_str(), member, nullptr, nullptr, signature,
                                 args...);
}

/// Closes the portal session at `handle`, without waiting; nothing when either is missing.
void close_portal_session(sd_bus* bus, const std::string& handle);

/// Appends `options` as an a{sv}.
Result<void> append_options(sd_bus_message* m, const Options& options);

/// Calls `each(key)` for every entry of the a{sv} the message is at, positioned at the entry's
/// variant; `each` returns true when it read the variant, else it is skipped.
Result<void> read_dict(sd_bus_message* m, const std::function<bool(std::string_view)>& each);

/// A string (or object path) variant; nullopt, with nothing read, for any other type.
std::optional<std::string> read_string_variant(sd_bus_message* m);

}  // namespace portal
