#include "wayland/seat_keymap.h"

#include <sys/mman.h>
#include <wayland-client.h>

#include <string>

#include "support/logging.h"
#include "support/unique_fd.h"

namespace {
constexpr std::string_view kTarget = "quorvane_rc_stub::wayland";
}  // namespace

struct SeatKeymapListeners {
  static void keyboard_keymap(void* data, wl_keyboard* /*keyboard*/, std::uint32_t format,
                              std::int32_t fd, std::uint32_t size) {
    const UniqueFd owned(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) return;
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, owned.get(), 0);
    if (map == MAP_FAILED) return;
    const std::string text(static_cast<const char*>(map), size);
    munmap(map, size);
    auto keymap = Keymap::from_text(text);
    if (!keymap) {
      logging::emit(logging::Level::Debug, kTarget, "the seat's keymap does not compile: ignored");
      return;
    }
    static_cast<SeatKeymap*>(data)->announced_(std::move(*keymap));
  }
  static void keyboard_enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
  static void keyboard_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
  static void keyboard_key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                           std::uint32_t) {}
  static void keyboard_modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                                 std::uint32_t, std::uint32_t) {}
  static void keyboard_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
  static void seat_capabilities(void* data, wl_seat* seat, std::uint32_t capabilities);
  static void seat_name(void*, wl_seat*, const char*) {}
};

namespace {
const wl_keyboard_listener keyboard_listener{
    &SeatKeymapListeners::keyboard_keymap,    &SeatKeymapListeners::keyboard_enter,
    &SeatKeymapListeners::keyboard_leave,     &SeatKeymapListeners::keyboard_key,
    &SeatKeymapListeners::keyboard_modifiers, &SeatKeymapListeners::keyboard_repeat};
const wl_seat_listener seat_listener{&SeatKeymapListeners::seat_capabilities,
                                     &SeatKeymapListeners::seat_name};
}  // namespace

void SeatKeymapListeners::seat_capabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
  auto* self = static_cast<SeatKeymap*>(data);
  self->capabilities_.store(capabilities, std::memory_order_release);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0 || self->keyboard_ != nullptr) return;
  self->keyboard_ = wl_seat_get_keyboard(seat);
  wl_keyboard_add_listener(self->keyboard_, &keyboard_listener, self);
}

Result<std::unique_ptr<SeatKeymap>> SeatKeymap::open(std::shared_ptr<WaylandConnection> connection,
                                                     wl_seat* seat, Announced announced) {
  std::unique_ptr<SeatKeymap> self(new SeatKeymap(connection, std::move(announced)));
  wl_seat_add_listener(seat, &seat_listener, self.get());
  for (int trip = 0; trip < 2; ++trip) {
    if (auto done = connection->roundtrip(); !done) return fail(std::move(done).error());
  }
  return self;
}

SeatKeymap::~SeatKeymap() {
  if (keyboard_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_));
}
