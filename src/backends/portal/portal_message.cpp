/*
 * Builds and reads the a{sv} dictionaries of portal calls, and sends the Close that ends a
 * session. Both directions walk a message container by container, so what is opened or entered has
 * to be closed or left in turn. read_dict stops at an entry's variant for its callback, which can
 * take it with read_string_variant.
 */
#include "backends/portal/portal_message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <variant>

namespace portal {

std::uint64_t micros_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  // A deadline passed 5 ms ago gives -5000, which the cast alone would wrap to a huge timeout; the
  // floor makes it 1000.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 1000));
}

void close_portal_session(sd_bus* bus, const std::string& handle) {
  if (bus == nullptr || handle.empty()) return;
  send_no_reply(bus, handle, kSession, "Close", "");
}

Result<void> append_options(sd_bus_message* m, const Options& options) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : options) {
    // The first negative r skips the remaining appends and is the error reported below.
    if (r < 0) break;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
    if (r >= 0) {
      if (const auto* u = std::get_if<std::uint32_t>(&value)) {
        r = sd_bus_message_append(m, "v", "u", *u);
      } else if (const auto* b = std::get_if<bool>(&value)) {
        // sd-bus takes a 'b' from the varargs as an int.
        r = sd_bus_message_append(m, "v", "b", static_cast<int>(*b));
      } else {
        r = sd_bus_message_append(m, "v", "s", std::get<std::string>(value).c_str());
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r < 0) return fail(fmt::format("cannot build the options: {}", std::strerror(-r)));
  return {};
}

Result<void> read_dict(sd_bus_message* m, const std::function<bool(std::string_view)>& each) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return fail(fmt::format("the results are not a dictionary: {}", std::strerror(-r)));
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return fail("a result without a name");
    // An entry can be left only once its variant is consumed, so one that `each` declined is
    // skipped first.
    if (!each(key) && sd_bus_message_skip(m, "v") < 0) return fail("an unreadable result");
    if (sd_bus_message_exit_container(m) < 0) return fail("an unreadable result");
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return fail("unreadable results");
  return {};
}

std::optional<std::string> read_string_variant(sd_bus_message* m) {
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, nullptr, &contents) < 0 || contents == nullptr) return {};
  const std::string_view type(contents);
  // Returning before the variant is entered leaves it whole for the caller to skip.
  if (type != "s" && type != "o") return {};
  const char* text = nullptr;
  if (sd_bus_message_enter_container(m, 'v', contents) < 0) return {};
  const bool read = sd_bus_message_read_basic(m, type[0], &text) >= 0 && text != nullptr;
  (void)sd_bus_message_exit_container(m);
  if (!read) return {};
  return std::string(text);
}

}  // namespace portal
