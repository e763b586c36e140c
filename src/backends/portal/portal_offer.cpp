#include "backends/portal/portal_offer.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "backends/portal/portal_message.h"
#include "backends/portal/portal_request.h"
#include "backends/portal/sd_bus_handles.h"
#include "support/unique_fd.h"

using portal::c_str;
using portal::micros_until;

Result<PortalOffer> read_portal_offer() {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) {
    return fail(fmt::format("cannot connect to the session bus: {}", std::strerror(-r)));
  }
  SdBus bus(raw);
  // One budget for both reads: the probe runs at start-up before the stub listens, and again at
  // every permission request.
  const auto deadline = std::chrono::steady_clock::now() + kOfferWait;
  PortalOffer offer;
  bool timed_out = false;
  const auto version = [&](std::string_view interface) -> std::uint32_t {
    (void)sd_bus_set_method_call_timeout(raw, micros_until(deadline));
    SdBusError error;
    std::uint32_t v = 0;
    const int r = sd_bus_get_property_trivial(
        raw, c_str(portal::kService).c_str(), c_str(portal::kObject).c_str(),
        c_str(interface).c_str(), "version", error.get(), 'u', &v);
    if (r == -ETIMEDOUT) timed_out = true;
    return r < 0 ? 0 : v;
  };
  offer.remote_desktop_version = version(portal::kRemoteDesktop);
  if (offer.remote_desktop_version > 0) offer.screen_cast_version = version(portal::kScreenCast);
  if (timed_out) {
    offer = PortalOffer{};
    offer.silent = true;
  }
  return offer;
}

bool pipewire_present() {
  std::filesystem::path socket;
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string name = remote != nullptr && remote[0] != '\0' ? remote : "pipewire-0";
  if (name.starts_with('/')) {
    socket = name;
  } else {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (dir == nullptr || dir[0] == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] == '\0') return false;
    socket = std::filesystem::path(dir) / name;
  }
  // A socket left behind by a PipeWire that died is still a socket: only a daemon that takes the
  // connection is there. Without one the portal's Start with screen casting never answers.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
         errno == EAGAIN || errno == EINPROGRESS;
}
