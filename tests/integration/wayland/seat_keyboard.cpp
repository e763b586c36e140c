#include "wayland/seat_keyboard.h"

#include <wayland-client.h>

#include <cstring>
#include <stdexcept>

#include "wayland_protocols/virtual-keyboard-unstable-v1-client-protocol.h"

namespace testing_support {

namespace {

struct Globals {
  wl_seat* seat = nullptr;
  zwp_virtual_keyboard_manager_v1* manager = nullptr;
};

void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
            std::uint32_t /*version*/) {
  auto* globals = static_cast<Globals*>(data);
  if (std::strcmp(interface, "wl_seat") == 0 && globals->seat == nullptr) {
    globals->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, "zwp_virtual_keyboard_manager_v1") == 0) {
    globals->manager = static_cast<zwp_virtual_keyboard_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
  }
}
void global_remove(void*, wl_registry*, std::uint32_t) {}

}  // namespace

SeatKeyboard::SeatKeyboard(const std::string& socket_path)
    : display_(wl_display_connect(socket_path.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("seat keyboard: cannot connect");
  static const wl_registry_listener listener{&global, &global_remove};
  Globals globals;
  wl_registry* registry = wl_display_get_registry(display_);
  wl_registry_add_listener(registry, &listener, &globals);
  wl_display_roundtrip(display_);
  if (globals.seat == nullptr || globals.manager == nullptr) {
    wl_display_disconnect(display_);
    throw std::runtime_error("seat keyboard: the compositor offers no virtual keyboard");
  }
  // Kept until the connection closes: the compositor frees a client's objects with it.
  zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
  if (wl_display_roundtrip(display_) < 0) {
    wl_display_disconnect(display_);
    throw std::runtime_error("seat keyboard: the compositor refused the keyboard");
  }
}

SeatKeyboard::~SeatKeyboard() { wl_display_disconnect(display_); }

}  // namespace testing_support
