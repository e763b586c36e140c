#pragma once
// Binds a global the compositor announced, at the lower of its version and the one we speak.

#include <wayland-client.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "wayland/wayland_connection.h"

/// nullptr when the compositor did not announce `interface`.
template <class T>
T* bind_global(const WaylandConnection& connection, std::string_view interface,
               const wl_interface* type, std::uint32_t max_version) {
  const WaylandGlobal* global = connection.find(interface);
  if (global == nullptr) return nullptr;
  return static_cast<T*>(wl_registry_bind(connection.registry(), global->name, type,
                                          std::min(global->version, max_version)));
}
