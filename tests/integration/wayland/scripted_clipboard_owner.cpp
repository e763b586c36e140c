#include "wayland/scripted_clipboard_owner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "wayland_protocols/wlr-data-control-unstable-v1-client-protocol.h"

namespace testing_support {

struct ScriptedClipboardOwner::State {
  Mode mode;
  std::string text;
  wl_display* display = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  zwlr_data_control_source_v1* source = nullptr;
  std::atomic<std::size_t> taken{0};
  std::atomic<bool> stopping{false};
  std::vector<int> held_fds;  // Silent: pastes kept open
  std::vector<std::thread> writers;
  int wake_fd = eventfd(0, EFD_CLOEXEC);
  std::thread events;

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t) {
    auto* state = static_cast<State*>(data);
    if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0) {
      state->manager = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    } else if (std::strcmp(interface, "wl_seat") == 0 && state->seat == nullptr) {
      state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}

  static void send(void* data, zwlr_data_control_source_v1*, const char*, std::int32_t fd) {
    auto* state = static_cast<State*>(data);
    if (state->mode == Mode::Silent) {
      state->held_fds.push_back(fd);
      return;
    }
    if (state->mode == Mode::Text) {
      state->writers.emplace_back([state, fd] {
        std::size_t written = 0;
        while (written < state->text.size()) {
          const ssize_t n = ::write(fd, state->text.data() + written, state->text.size() - written);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          written += static_cast<std::size_t>(n);
        }
        state->taken += written;
        ::close(fd);
      });
      return;
    }
    state->writers.emplace_back([state, fd] {
      const std::string chunk(65536, 'x');
      while (!state->stopping) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the reader gave up
        state->taken += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
  }
  static void cancelled(void*, zwlr_data_control_source_v1*) {}
  // The device's events are not needed; offers we are sent are left alone.
  static void data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void finished(void*, zwlr_data_control_device_v1*) {}
};

ScriptedClipboardOwner::ScriptedClipboardOwner(const std::string& socket_path, Mode mode,
                                               std::string text)
    : state_(std::make_unique<State>()) {
  ::signal(SIGPIPE, SIG_IGN);  // a paste whose reader gives up must cost an EPIPE, not the tests
  State& state = *state_;
  state.mode = mode;
  state.text = std::move(text);
  state.display = wl_display_connect(socket_path.c_str());
  if (state.display == nullptr) throw std::runtime_error("owner: cannot connect");
  static const wl_registry_listener registry_listener{&State::global, &State::global_remove};
  wl_registry* registry = wl_display_get_registry(state.display);
  wl_registry_add_listener(registry, &registry_listener, &state);
  wl_display_roundtrip(state.display);
  if (state.manager == nullptr || state.seat == nullptr) {
    throw std::runtime_error("owner: no data-control");
  }
  static const zwlr_data_control_device_v1_listener device_listener{
      &State::data_offer, &State::selection, &State::finished, nullptr};
  state.device = zwlr_data_control_manager_v1_get_data_device(state.manager, state.seat);
  zwlr_data_control_device_v1_add_listener(state.device, &device_listener, &state);
  static const zwlr_data_control_source_v1_listener source_listener{&State::send,
                                                                    &State::cancelled};
  state.source = zwlr_data_control_manager_v1_create_data_source(state.manager);
  zwlr_data_control_source_v1_add_listener(state.source, &source_listener, &state);
  zwlr_data_control_source_v1_offer(state.source, "text/plain;charset=utf-8");
  zwlr_data_control_device_v1_set_selection(state.device, state.source);
  wl_display_roundtrip(state.display);
  state.events = std::thread([&state] {
    const int fd = wl_display_get_fd(state.display);
    while (true) {
      while (wl_display_prepare_read(state.display) != 0) {
        wl_display_dispatch_pending(state.display);
      }
      wl_display_flush(state.display);
      pollfd fds[2] = {{fd, POLLIN, 0}, {state.wake_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0 ||
          (fds[0].revents & POLLIN) == 0) {
        wl_display_cancel_read(state.display);
        if ((fds[1].revents & POLLIN) != 0 || (fds[0].revents & (POLLHUP | POLLERR)) != 0) return;
        continue;
      }
      if (wl_display_read_events(state.display) < 0) return;
      wl_display_dispatch_pending(state.display);
    }
  });
}

ScriptedClipboardOwner::~ScriptedClipboardOwner() {
  State& state = *state_;
  state.stopping = true;
  const std::uint64_t one = 1;
  (void)!::write(state.wake_fd, &one, sizeof one);
  if (state.events.joinable()) state.events.join();
  for (auto& writer : state.writers) writer.join();
  for (const int fd : state.held_fds) ::close(fd);
  ::close(state.wake_fd);
  wl_display_disconnect(state.display);
}

std::size_t ScriptedClipboardOwner::bytes_taken() const { return state_->taken; }

struct ScriptedPaster::State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  zwlr_data_control_manager_v1* manager = nullptr;
  wl_seat* seat = nullptr;
  zwlr_data_control_device_v1* device = nullptr;
  zwlr_data_control_offer_v1* selection = nullptr;
  std::vector<int> pastes;  // read ends

  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t) {
    auto* state = static_cast<State*>(data);
    if (std::strcmp(interface, "zwlr_data_control_manager_v1") == 0) {
      state->manager = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    } else if (std::strcmp(interface, "wl_seat") == 0 && state->seat == nullptr) {
      state->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
  }
  static void global_remove(void*, wl_registry*, std::uint32_t) {}
  static void data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void selection_changed(void* data, zwlr_data_control_device_v1*,
                                zwlr_data_control_offer_v1* offer) {
    auto* state = static_cast<State*>(data);
    if (state->selection != nullptr) zwlr_data_control_offer_v1_destroy(state->selection);
    state->selection = offer;
  }
  static void finished(void*, zwlr_data_control_device_v1*) {}
};

ScriptedPaster::ScriptedPaster(const std::string& socket_path) : state_(std::make_unique<State>()) {
  State& state = *state_;
  state.display = wl_display_connect(socket_path.c_str());
  if (state.display == nullptr) throw std::runtime_error("paster: cannot connect");
  static const wl_registry_listener registry_listener{&State::global, &State::global_remove};
  state.registry = wl_display_get_registry(state.display);
  wl_registry_add_listener(state.registry, &registry_listener, &state);
  wl_display_roundtrip(state.display);
  if (state.manager == nullptr || state.seat == nullptr) {
    throw std::runtime_error("paster: no data-control");
  }
  static const zwlr_data_control_device_v1_listener device_listener{
      &State::data_offer, &State::selection_changed, &State::finished, nullptr};
  state.device = zwlr_data_control_manager_v1_get_data_device(state.manager, state.seat);
  zwlr_data_control_device_v1_add_listener(state.device, &device_listener, &state);
}

ScriptedPaster::~ScriptedPaster() {
  State& state = *state_;
  for (const int fd : state.pastes) ::close(fd);
  wl_display_disconnect(state.display);
}

void ScriptedPaster::ask(std::size_t count) {
  State& state = *state_;
  wl_display_roundtrip(state.display);  // brings the current selection
  if (state.selection == nullptr) throw std::runtime_error("paster: nobody owns the selection");
  for (std::size_t i = 0; i < count; ++i) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("paster: pipe failed");
    zwlr_data_control_offer_v1_receive(state.selection, "text/plain;charset=utf-8", fds[1]);
    wl_display_flush(state.display);
    ::close(fds[1]);
    state.pastes.push_back(fds[0]);
  }
  wl_display_roundtrip(state.display);
}

std::string ScriptedPaster::read(std::size_t index) {
  const int fd = state_->pastes.at(index);
  std::string bytes;
  char buffer[65536];
  while (true) {
    pollfd in{fd, POLLIN, 0};
    if (::poll(&in, 1, 10'000) <= 0) return bytes;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace testing_support
