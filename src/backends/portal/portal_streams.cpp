#include "backends/portal/portal_streams.h"

#include <optional>
#include <string_view>
#include <utility>

#include "backends/portal/portal_message.h"

namespace portal {

namespace {

// A "(ii)" variant.
std::optional<std::pair<int, int>> read_pair_variant(sd_bus_message* m) {
  int a = 0;
  int b = 0;
  if (sd_bus_message_enter_container(m, 'v', "(ii)") < 0) return {};
  const bool read = sd_bus_message_read(m, "(ii)", &a, &b) >= 0;
  (void)sd_bus_message_exit_container(m);
  if (!read) return {};
  return std::pair{a, b};
}

}  // namespace

bool read_streams(sd_bus_message* m, std::vector<PortalStream>& out) {
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") < 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) return false;
  while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
    PortalStream stream;
    if (sd_bus_message_read(m, "u", &stream.node) < 0) return false;
    bool sized = false;
    auto read = read_dict(m, [&](std::string_view key) {
      if (key != "position" && key != "size") return false;
      auto pair = read_pair_variant(m);
      if (!pair) return false;
      if (key == "position") {
        stream.x = pair->first;
        stream.y = pair->second;
      } else if (pair->first > 0 && pair->second > 0) {
        stream.width = static_cast<unsigned>(pair->first);
        stream.height = static_cast<unsigned>(pair->second);
        sized = true;
      }
      return true;
    });
    if (!read) return false;
    if (sized) out.push_back(stream);
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  (void)sd_bus_message_exit_container(m);
  (void)sd_bus_message_exit_container(m);
  return true;
}

}  // namespace portal
