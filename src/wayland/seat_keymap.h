#pragma once
// The keymap the seat's keyboard announces (wl_keyboard.keymap), as it announces it: what the
// desktop types in, which the physical key mode reads keys in and follows when it changes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "support/error.h"
#include "wayland/keymap.h"
#include "wayland/wayland_connection.h"

struct wl_keyboard;
struct wl_seat;

class SeatKeymap {
 public:
  /// Called with every keymap the seat's keyboard announces that compiles: during open() on the
  /// calling thread, later on the connection's event thread.
  using Announced = std::function<void(Keymap)>;

  /// Listens to `seat` (borrowed; its listener points at this object, so destroy the seat's proxy
  /// before this) for a keyboard, and that keyboard for its
  /// keymaps. Makes the two round trips that bring the seat's capabilities and then its
  /// keyboard's keymap, so that the keymap in force is announced before this returns (nothing is
  /// announced when the seat has no keyboard). Call before the connection's event thread starts,
  /// and before a virtual keyboard of ours exists on the seat: the seat would report that one.
  static Result<std::unique_ptr<SeatKeymap>> open(std::shared_ptr<WaylandConnection> connection,
                                                  wl_seat* seat, Announced announced);
  /// Destroys the seat keyboard's proxy: nothing is announced after this returns.
  ~SeatKeymap();
  /// The devices the seat last said it has (wl_seat's capability bits). Safe from any thread.
  [[nodiscard]] std::uint32_t capabilities() const noexcept {
    return capabilities_.load(std::memory_order_acquire);
  }
  SeatKeymap(const SeatKeymap&) = delete;
  SeatKeymap& operator=(const SeatKeymap&) = delete;

 private:
  friend struct SeatKeymapListeners;
  SeatKeymap(std::shared_ptr<WaylandConnection> connection, Announced announced)
      : connection_(std::move(connection)), announced_(std::move(announced)) {}

  std::shared_ptr<WaylandConnection> connection_;
  Announced announced_;
  wl_keyboard* keyboard_ = nullptr;
  std::atomic<std::uint32_t> capabilities_{0};
};
