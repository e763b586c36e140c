#pragma once
// The observer's Wayland client: its connection, its surfaces (one per output), the seat's
// pointer and keyboard, and the listeners that record what they see. The event thread runs the
// listeners; the accessors read what they record under `mutex`.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "wayland/wayland_observer.h"
#include "wayland_protocols/xdg-output-unstable-v1-client-protocol.h"
#include "wlr-layer-shell-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace testing_support {

struct WaylandObserver::State {
  struct Output {
    State* state = nullptr;
    wl_output* output = nullptr;
    zxdg_output_v1* xdg_output = nullptr;
    std::string name;
    std::array<int, 4> geometry{};  // x, y, width, height
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer = nullptr;
    xdg_surface* xdg = nullptr;  // where there is no layer shell: a fullscreen toplevel
    xdg_toplevel* toplevel = nullptr;
    std::int32_t pending_width = 0;
    std::int32_t pending_height = 0;
    bool pending_fullscreen = false;
    wl_buffer* buffer = nullptr;
    bool shown = false;
  };

  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  zwlr_layer_shell_v1* layer_shell = nullptr;
  xdg_wm_base* wm_base = nullptr;
  zxdg_output_manager_v1* output_manager = nullptr;
  std::vector<std::unique_ptr<Output>> outputs;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  xkb_context* xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  xkb_keymap* keymap = nullptr;
  xkb_state* kb_state = nullptr;

  mutable std::mutex mutex;  // guards what the accessors read
  std::optional<PointerSpot> spot;
  std::vector<std::string> events;
  // The pointer frame being read (event thread only).
  std::vector<std::pair<std::uint32_t, double>> axis_amounts;
  bool discrete_in_frame = false;
  std::size_t keys = 0;
  std::size_t buttons = 0;
  std::string mods;
  std::string typed;
  std::string keymap_text;
  std::size_t keymaps = 0;

  int wake_fd = eventfd(0, EFD_CLOEXEC);
  int nudge_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // reading held or resumed
  std::atomic<bool> reading_held{false};
  std::thread thread;

  Output* output_of(wl_surface* surface) {
    for (auto& output : outputs) {
      if (output->surface == surface) return output.get();
    }
    return nullptr;
  }

  std::string active_mods() const {
    if (kb_state == nullptr) return {};
    static constexpr std::pair<const char*, const char*> names[] = {{XKB_MOD_NAME_SHIFT, "shift"},
                                                                    {XKB_MOD_NAME_CTRL, "ctrl"},
                                                                    {XKB_MOD_NAME_ALT, "alt"},
                                                                    {XKB_MOD_NAME_LOGO, "logo"}};
    std::string out;
    for (const auto& [xkb_name, name] : names) {
      if (xkb_state_mod_name_is_active(kb_state, xkb_name, XKB_STATE_MODS_EFFECTIVE) > 0) {
        if (!out.empty()) out += ',';
        out += name;
      }
    }
    return out;
  }

  void record(std::string line) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(line));
  }

  // --- shown surfaces: one plain buffer of the configured size
  static void configure(void* data, zwlr_layer_surface_v1* layer, std::uint32_t serial,
                        std::uint32_t width, std::uint32_t height) {
    auto* output = static_cast<Output*>(data);
    zwlr_layer_surface_v1_ack_configure(layer, serial);
    show(output, width, height);
  }
  static void toplevel_configure(void* data, xdg_toplevel*, std::int32_t width, std::int32_t height,
                                 wl_array* states) {
    auto* output = static_cast<Output*>(data);
    output->pending_width = width;
    output->pending_height = height;
    output->pending_fullscreen = false;
    const auto* state = static_cast<const std::uint32_t*>(states->data);
    for (std::size_t i = 0; i < states->size / sizeof *state; ++i) {
      if (state[i] == XDG_TOPLEVEL_STATE_FULLSCREEN) output->pending_fullscreen = true;
    }
  }
  static void toplevel_close(void*, xdg_toplevel*) {}
  static void xdg_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
    auto* output = static_cast<Output*>(data);
    xdg_surface_ack_configure(surface, serial);
    // A first configure may leave the size to the client; the surface covers its output (and
    // so reports output-local positions) once the compositor made it fullscreen.
    std::int32_t width = output->pending_width;
    std::int32_t height = output->pending_height;
    if (width <= 0 || height <= 0) {
      std::lock_guard lock(output->state->mutex);
      width = std::max(output->geometry[2], 1);
      height = std::max(output->geometry[3], 1);
    }
    show(output, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
         output->pending_fullscreen);
  }
  static void ping(void*, xdg_wm_base* base, std::uint32_t serial) {
    xdg_wm_base_pong(base, serial);
  }
  static void show(Output* output, std::uint32_t width, std::uint32_t height, bool placed = true) {
    State& state = *output->state;
    const int stride = static_cast<int>(width) * 4;
    const int size = stride * static_cast<int>(height);
    const int fd = memfd_create("observer", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, size) != 0) return;
    wl_shm_pool* pool = wl_shm_create_pool(state.shm, fd, size);
    if (output->buffer != nullptr) wl_buffer_destroy(output->buffer);
    output->buffer = wl_shm_pool_create_buffer(
        pool, 0, static_cast<int>(width), static_cast<int>(height), stride, WL_SHM_FORMAT_ARGB8888);
    wl_shm_pool_destroy(pool);
    ::close(fd);
    wl_surface_attach(output->surface, output->buffer, 0, 0);
    wl_surface_damage(output->surface, 0, 0, static_cast<int>(width), static_cast<int>(height));
    wl_surface_commit(output->surface);
    std::lock_guard lock(state.mutex);
    output->shown = placed;
  }
  static void closed(void*, zwlr_layer_surface_v1*) {}

  // --- outputs
  static void logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* output = static_cast<Output*>(data);
    std::lock_guard lock(output->state->mutex);
    output->geometry[0] = x;
    output->geometry[1] = y;
  }
  static void logical_size(void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
    auto* output = static_cast<Output*>(data);
    std::lock_guard lock(output->state->mutex);
    output->geometry[2] = w;
    output->geometry[3] = h;
  }
  static void xdg_done(void*, zxdg_output_v1*) {}
  static void xdg_name(void* data, zxdg_output_v1*, const char* name) {
    auto* output = static_cast<Output*>(data);
    std::lock_guard lock(output->state->mutex);
    output->name = name;
  }
  static void xdg_description(void*, zxdg_output_v1*, const char*) {}

  // --- pointer
  static void pointer_enter(void* data, wl_pointer*, std::uint32_t, wl_surface* surface,
                            wl_fixed_t x, wl_fixed_t y) {
    auto* state = static_cast<State*>(data);
    Output* output = state->output_of(surface);
    std::lock_guard lock(state->mutex);
    state->spot = PointerSpot{output != nullptr ? output->name : "?", wl_fixed_to_double(x),
                              wl_fixed_to_double(y)};
  }
  static void pointer_leave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
  static void pointer_motion(void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
    auto* state = static_cast<State*>(data);
    std::lock_guard lock(state->mutex);
    if (!state->spot) return;
    state->spot->x = wl_fixed_to_double(x);
    state->spot->y = wl_fixed_to_double(y);
  }
  static void pointer_button(void* data, wl_pointer*, std::uint32_t, std::uint32_t,
                             std::uint32_t button, std::uint32_t pressed) {
    auto* state = static_cast<State*>(data);
    {
      std::lock_guard lock(state->mutex);
      if (pressed != 0) {
        ++state->buttons;
      } else if (state->buttons > 0) {
        --state->buttons;
      }
    }
    state->record("button " + std::to_string(button) + (pressed != 0 ? " down" : " up"));
  }
  // A frame with discrete steps is recorded by them; one with an amount alone (KWin's fake
  // input sends no steps) by its amount in notches of 15, as a wheel reports them.
  static void pointer_axis(void* data, wl_pointer*, std::uint32_t, std::uint32_t axis,
                           wl_fixed_t value) {
    auto* state = static_cast<State*>(data);
    state->axis_amounts.emplace_back(axis, wl_fixed_to_double(value));
  }
  static void pointer_frame(void* data, wl_pointer*) {
    auto* state = static_cast<State*>(data);
    const auto amounts = std::exchange(state->axis_amounts, {});
    if (std::exchange(state->discrete_in_frame, false)) return;
    for (const auto& [axis, value] : amounts) {
      state->record(std::string("scroll ") +
                    (axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "vertical " : "horizontal ") +
                    std::to_string(static_cast<int>(std::lround(value / 15.0))));
    }
  }
  static void pointer_axis_source(void*, wl_pointer*, std::uint32_t) {}
  static void pointer_axis_stop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
  static void pointer_axis_discrete(void* data, wl_pointer*, std::uint32_t axis,
                                    std::int32_t discrete) {
    auto* state = static_cast<State*>(data);
    state->discrete_in_frame = true;
    state->record(std::string("scroll ") +
                  (axis == WL_POINTER_AXIS_VERTICAL_SCROLL ? "vertical " : "horizontal ") +
                  std::to_string(discrete));
  }

  // --- keyboard
  static void keyboard_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                              std::uint32_t size) {
    auto* state = static_cast<State*>(data);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
      ::close(fd);
      return;
    }
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    xkb_keymap* keymap =
        xkb_keymap_new_from_string(state->xkb, static_cast<const char*>(map),
                                   XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
    munmap(map, size);
    if (keymap == nullptr) return;
    char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    std::lock_guard lock(state->mutex);
    if (state->kb_state != nullptr) xkb_state_unref(state->kb_state);
    if (state->keymap != nullptr) xkb_keymap_unref(state->keymap);
    state->keymap = keymap;
    state->kb_state = xkb_state_new(keymap);
    state->keymap_text = text != nullptr ? text : "";
    std::free(text);
    ++state->keymaps;
  }
  static void keyboard_enter(void* data, wl_keyboard*, std::uint32_t, wl_surface*, wl_array* keys) {
    auto* state = static_cast<State*>(data);
    std::lock_guard lock(state->mutex);
    state->keys = keys->size / sizeof(std::uint32_t);
  }
  static void keyboard_leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
  static void keyboard_key(void* data, wl_keyboard*, std::uint32_t, std::uint32_t,
                           std::uint32_t key, std::uint32_t pressed) {
    auto* state = static_cast<State*>(data);
    std::string line;
    {
      std::lock_guard lock(state->mutex);
      if (pressed != 0) {
        ++state->keys;
      } else if (state->keys > 0) {
        --state->keys;
      }
      char name[64] = "?";
      if (state->kb_state != nullptr) {
        xkb_keysym_get_name(xkb_state_key_get_one_sym(state->kb_state, key + 8), name, sizeof name);
      }
      line = std::string("key ") + name + (pressed != 0 ? " down" : " up");
      if (pressed != 0 && state->kb_state != nullptr) {
        char utf8[16] = "";
        xkb_state_key_get_utf8(state->kb_state, key + 8, utf8, sizeof utf8);
        state->typed += std::string_view(utf8) == "\r" ? "\n" : utf8;
      }
      const std::string mods = state->active_mods();
      if (!mods.empty()) line += " " + mods;
    }
    state->record(std::move(line));
  }
  static void keyboard_modifiers(void* data, wl_keyboard*, std::uint32_t, std::uint32_t depressed,
                                 std::uint32_t latched, std::uint32_t locked, std::uint32_t group) {
    auto* state = static_cast<State*>(data);
    std::lock_guard lock(state->mutex);
    if (state->kb_state == nullptr) return;
    xkb_state_update_mask(state->kb_state, depressed, latched, locked, 0, 0, group);
    state->mods = state->active_mods();
  }
  static void keyboard_repeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

  // --- seat: devices come and go as the stub creates them
  static void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
    // Named members on a zeroed listener: each libwayland release appends events (1.22 added
    // axis_relative_direction), and the seat is bound at version 5, which sends none of them.
    static const wl_pointer_listener pointer_listener = [] {
      wl_pointer_listener listener{};
      listener.enter = &pointer_enter;
      listener.leave = &pointer_leave;
      listener.motion = &pointer_motion;
      listener.button = &pointer_button;
      listener.axis = &pointer_axis;
      listener.frame = &pointer_frame;
      listener.axis_source = &pointer_axis_source;
      listener.axis_stop = &pointer_axis_stop;
      listener.axis_discrete = &pointer_axis_discrete;
      return listener;
    }();
    static const wl_keyboard_listener keyboard_listener{&keyboard_keymap,    &keyboard_enter,
                                                        &keyboard_leave,     &keyboard_key,
                                                        &keyboard_modifiers, &keyboard_repeat};
    auto* state = static_cast<State*>(data);
    // A device gone (mutter's remote-desktop session ended) is dropped, so that the next one
    // is bound afresh: the old object receives nothing any more.
    {
      std::lock_guard lock(state->mutex);
      if ((caps & WL_SEAT_CAPABILITY_POINTER) == 0 && state->pointer != nullptr) {
        wl_pointer_destroy(std::exchange(state->pointer, nullptr));
      }
      if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) == 0 && state->keyboard != nullptr) {
        wl_keyboard_destroy(std::exchange(state->keyboard, nullptr));
      }
    }
    if ((caps & WL_SEAT_CAPABILITY_POINTER) != 0 && state->pointer == nullptr) {
      state->pointer = wl_seat_get_pointer(seat);
      wl_pointer_add_listener(state->pointer, &pointer_listener, state);
    }
    if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) != 0 && state->keyboard == nullptr) {
      state->keyboard = wl_seat_get_keyboard(seat);
      wl_keyboard_add_listener(state->keyboard, &keyboard_listener, state);
    }
  }
  static void seat_name(void*, wl_seat*, const char*) {}

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* state = static_cast<State*>(data);
    const std::string_view iface(interface);
    auto bind = [&](const wl_interface* type, std::uint32_t max) {
      return wl_registry_bind(registry, name, type, std::min(version, max));
    };
    if (iface == "wl_compositor") {
      state->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
    } else if (iface == "wl_shm") {
      state->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
    } else if (iface == "wl_seat" && state->seat == nullptr) {
      static const wl_seat_listener seat_listener{&capabilities, &seat_name};
      state->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
      wl_seat_add_listener(state->seat, &seat_listener, state);
    } else if (iface == "zwlr_layer_shell_v1") {
      state->layer_shell =
          static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 3));
    } else if (iface == "xdg_wm_base") {
      static const xdg_wm_base_listener wm_base_listener{&ping};
      state->wm_base = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 1));
      xdg_wm_base_add_listener(state->wm_base, &wm_base_listener, state);
    } else if (iface == "zxdg_output_manager_v1") {
      state->output_manager =
          static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
    } else if (iface == "wl_output") {
      auto output = std::make_unique<Output>();
      output->state = state;
      output->output = static_cast<wl_output*>(bind(&wl_output_interface, 2));
      state->outputs.push_back(std::move(output));
    }
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}

  // A connection the compositor ended shows in the events, so that a test waiting for keys that
  // never come says why.
  void ended(const char* how) {
    const int error = wl_display_get_error(display);
    record(std::string("observer disconnected: ") + how + ": " +
           std::strerror(error != 0 ? error : errno));
  }

  void run() {
    const int fd = wl_display_get_fd(display);
    while (true) {
      while (wl_display_prepare_read(display) != 0) {
        if (wl_display_dispatch_pending(display) < 0) return ended("dispatch");
      }
      wl_display_flush(display);
      // A negative descriptor is left out of the poll: the socket is not read while held.
      pollfd fds[3] = {
          {reading_held ? -1 : fd, POLLIN, 0}, {wake_fd, POLLIN, 0}, {nudge_fd, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 || (fds[1].revents & POLLIN) != 0) {
        wl_display_cancel_read(display);
        if (errno == EINTR) continue;
        return;
      }
      if ((fds[2].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        (void)!::read(nudge_fd, &count, sizeof count);
        wl_display_cancel_read(display);
        continue;
      }
      if ((fds[0].revents & POLLIN) == 0) {
        wl_display_cancel_read(display);
        if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return ended("hang-up");
        continue;
      }
      if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
        return ended("read");
      }
    }
  }
};

}  // namespace testing_support
