#include "wayland/seat_keyboard.h"

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// The keymap text of the evdev rules' pc105 model with `layout`, the environment's XKB_DEFAULT_*
// ignored: the keyboard carries the layout the test names, whatever the host sets.
std::string keymap_text(const std::string& layout) {
  std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(
      xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES), &xkb_context_unref);
  if (!context) throw std::runtime_error("seat keyboard: xkb_context_new failed");
  const xkb_rule_names names{"evdev", "pc105", layout.c_str(), "", ""};
  std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
      xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS),
      &xkb_keymap_unref);
  if (!keymap) throw std::runtime_error("seat keyboard: no keymap for layout " + layout);
  std::unique_ptr<char, decltype(&std::free)> text(
      xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1), &std::free);
  if (!text) throw std::runtime_error("seat keyboard: xkb_keymap_get_as_string failed");
  return text.get();
}

}  // namespace

SeatKeyboard::SeatKeyboard(const std::string& socket_path, const std::string& layout)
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
  keyboard_ =
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(globals.manager, globals.seat);
  try {
    set_layout(layout);
  } catch (...) {
    wl_display_disconnect(display_);
    throw;
  }
}

SeatKeyboard::~SeatKeyboard() { wl_display_disconnect(display_); }

void SeatKeyboard::set_layout(const std::string& layout) {
  const std::string text = keymap_text(layout);
  const int fd = memfd_create("seat-keyboard-keymap", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("seat keyboard: memfd_create failed");
  // The size sent includes the text's terminating NUL, as wl_keyboard's keymap event has it.
  const bool written =
      ::write(fd, text.c_str(), text.size() + 1) == static_cast<ssize_t>(text.size() + 1);
  if (written) {
    zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                   static_cast<std::uint32_t>(text.size() + 1));
  }
  ::close(fd);  // the request carries its own copy of the descriptor
  if (!written) throw std::runtime_error("seat keyboard: cannot write the keymap");
  tap_shift();
}

void SeatKeyboard::tap_shift() {
  constexpr std::uint32_t kLeftShift = 42;  // evdev
  for (const auto state : {WL_KEYBOARD_KEY_STATE_PRESSED, WL_KEYBOARD_KEY_STATE_RELEASED}) {
    zwp_virtual_keyboard_v1_key(keyboard_, 0, kLeftShift, state);
  }
  if (wl_display_roundtrip(display_) < 0) {
    throw std::runtime_error("seat keyboard: the compositor refused the keyboard or its keymap");
  }
}

}  // namespace testing_support
