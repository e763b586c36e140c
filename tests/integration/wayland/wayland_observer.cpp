#include "wayland/wayland_observer.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "wayland/wayland_observer_state.h"

namespace testing_support {

using namespace std::chrono_literals;

WaylandObserver::WaylandObserver(const std::string& socket_path, const Layout& layout)
    : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.display = wl_display_connect(socket_path.c_str());
  if (state.display == nullptr)
    throw std::runtime_error("observer: cannot connect to " + socket_path);
  static const wl_registry_listener registry_listener{&State::global, &State::global_remove};
  state.registry = wl_display_get_registry(state.display);
  wl_registry_add_listener(state.registry, &registry_listener, &state);
  wl_display_roundtrip(state.display);
  if (state.compositor == nullptr || state.shm == nullptr ||
      (state.layer_shell == nullptr && state.wm_base == nullptr) ||
      state.output_manager == nullptr || state.seat == nullptr) {
    throw std::runtime_error("observer: the compositor lacks a global the observer needs");
  }
  static const zxdg_output_v1_listener xdg_listener{&State::logical_position, &State::logical_size,
                                                    &State::xdg_done, &State::xdg_name,
                                                    &State::xdg_description};
  for (auto& output : state.outputs) {
    output->xdg_output =
        zxdg_output_manager_v1_get_xdg_output(state.output_manager, output->output);
    zxdg_output_v1_add_listener(output->xdg_output, &xdg_listener, output.get());
  }
  wl_display_roundtrip(state.display);
  if (state.layer_shell != nullptr) {
    static const zwlr_layer_surface_v1_listener layer_listener{&State::configure, &State::closed};
    bool keyboard_surface = true;
    for (auto& output : state.outputs) {
      output->surface = wl_compositor_create_surface(state.compositor);
      output->layer = zwlr_layer_shell_v1_get_layer_surface(
          state.layer_shell, output->surface, output->output, /*overlay*/ 3, "qrs-observer");
      zwlr_layer_surface_v1_add_listener(output->layer, &layer_listener, output.get());
      zwlr_layer_surface_v1_set_anchor(output->layer, 15);  // all four edges
      zwlr_layer_surface_v1_set_size(output->layer, 0, 0);
      zwlr_layer_surface_v1_set_exclusive_zone(output->layer, -1);
      zwlr_layer_surface_v1_set_keyboard_interactivity(output->layer, keyboard_surface ? 1 : 0);
      keyboard_surface = false;
      wl_surface_commit(output->surface);
    }
    wl_display_roundtrip(state.display);
  } else {
    // No layer shell (mutter): a fullscreen window on each output. The compositor focuses the
    // window it mapped last, so the first output's window is mapped last, each after the one
    // before has taken its place.
    static const xdg_surface_listener surface_listener{&State::xdg_configure};
    // Bound at version 1: configure_bounds and wm_capabilities never come.
    static const xdg_toplevel_listener toplevel_listener{&State::toplevel_configure,
                                                         &State::toplevel_close, nullptr, nullptr};
    for (auto it = state.outputs.rbegin(); it != state.outputs.rend(); ++it) {
      State::Output& output = **it;
      output.surface = wl_compositor_create_surface(state.compositor);
      output.xdg = xdg_wm_base_get_xdg_surface(state.wm_base, output.surface);
      xdg_surface_add_listener(output.xdg, &surface_listener, &output);
      output.toplevel = xdg_surface_get_toplevel(output.xdg);
      xdg_toplevel_add_listener(output.toplevel, &toplevel_listener, &output);
      xdg_toplevel_set_title(output.toplevel, "qrs-observer");
      xdg_toplevel_set_fullscreen(output.toplevel, output.output);
      wl_surface_commit(output.surface);
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!output.shown && std::chrono::steady_clock::now() < end) {
        if (wl_display_roundtrip(state.display) < 0) break;
        std::this_thread::sleep_for(2ms);
      }
    }
  }
  state.thread = std::thread([&state] { state.run(); });

  const bool placed = wait_until(
      [&] {
        std::lock_guard lock(state.mutex);
        for (const auto& [name, geometry] : layout) {
          const auto found = std::find_if(state.outputs.begin(), state.outputs.end(),
                                          [&](const auto& o) { return o->name == name; });
          if (found == state.outputs.end() || (*found)->geometry != geometry || !(*found)->shown) {
            return false;
          }
        }
        return true;
      },
      15s);
  if (!placed) throw std::runtime_error("observer: the outputs did not take their places");
}

WaylandObserver::~WaylandObserver() {
  State& state = *state_;
  if (state.thread.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(state.wake_fd, &one, sizeof one);
    state.thread.join();
  }
  if (state.kb_state != nullptr) xkb_state_unref(state.kb_state);
  if (state.keymap != nullptr) xkb_keymap_unref(state.keymap);
  xkb_context_unref(state.xkb);
  ::close(state.wake_fd);
  ::close(state.nudge_fd);
  // The compositor frees this client's objects when it goes, but the proxies are this process's
  // memory: disconnecting does not free them.
  for (const auto& output : state.outputs) {
    if (output->toplevel != nullptr) xdg_toplevel_destroy(output->toplevel);
    if (output->xdg != nullptr) xdg_surface_destroy(output->xdg);
    if (output->layer != nullptr) zwlr_layer_surface_v1_destroy(output->layer);
    if (output->buffer != nullptr) wl_buffer_destroy(output->buffer);
    if (output->surface != nullptr) wl_surface_destroy(output->surface);
    if (output->xdg_output != nullptr) zxdg_output_v1_destroy(output->xdg_output);
    if (output->output != nullptr) wl_output_destroy(output->output);
  }
  if (state.pointer != nullptr) wl_pointer_destroy(state.pointer);
  if (state.keyboard != nullptr) wl_keyboard_destroy(state.keyboard);
  if (state.seat != nullptr) wl_seat_destroy(state.seat);
  if (state.layer_shell != nullptr) zwlr_layer_shell_v1_destroy(state.layer_shell);
  if (state.wm_base != nullptr) xdg_wm_base_destroy(state.wm_base);
  if (state.output_manager != nullptr) zxdg_output_manager_v1_destroy(state.output_manager);
  if (state.shm != nullptr) wl_shm_destroy(state.shm);
  if (state.compositor != nullptr) wl_compositor_destroy(state.compositor);
  if (state.registry != nullptr) wl_registry_destroy(state.registry);
  wl_display_disconnect(state.display);
}

bool WaylandObserver::has_pointer_and_keyboard() const {
  std::lock_guard lock(state_->mutex);
  return state_->pointer != nullptr && state_->keyboard != nullptr && state_->kb_state != nullptr;
}

std::optional<PointerSpot> WaylandObserver::pointer() const {
  std::lock_guard lock(state_->mutex);
  return state_->spot;
}

std::vector<std::string> WaylandObserver::events() const {
  std::lock_guard lock(state_->mutex);
  return state_->events;
}

std::vector<std::string> WaylandObserver::events_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& line : events()) {
    if (line.starts_with(prefix)) out.push_back(std::move(line));
  }
  return out;
}

std::string WaylandObserver::typed() const {
  std::lock_guard lock(state_->mutex);
  return state_->typed;
}

std::string WaylandObserver::keymap() const {
  std::lock_guard lock(state_->mutex);
  return state_->keymap_text;
}

std::size_t WaylandObserver::keymaps_seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->keymaps;
}

std::string WaylandObserver::modifiers() const {
  std::lock_guard lock(state_->mutex);
  return state_->mods;
}

std::size_t WaylandObserver::keys_down() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

std::size_t WaylandObserver::buttons_down() const {
  std::lock_guard lock(state_->mutex);
  return state_->buttons;
}

void WaylandObserver::hold_reading(bool held) {
  state_->reading_held = held;
  const std::uint64_t one = 1;
  (void)!::write(state_->nudge_fd, &one, sizeof one);
}

bool WaylandObserver::wait_until(const std::function<bool()>& holds,
                                 std::chrono::milliseconds deadline) const {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace testing_support
