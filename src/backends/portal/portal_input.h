#pragma once
// The input layer of the portal backend: keys, buttons, wheel steps and absolute motion sent as
// the remote-desktop session's Notify calls. Keys are Linux key codes read in the compositor's
// own keymap, which the seat announces to any Wayland client; a portal client cannot change it.

#include <memory>
#include <mutex>
#include <optional>

#include "backends/portal/portal_session.h"
#include "wayland/keymap.h"
#include "wayland/seat_keymap.h"
#include "wayland/virtual_input.h"
#include "wayland/wayland_connection.h"

struct wl_seat;

class PortalInput final : public VirtualInput {
 public:
  /// Sends to `session`; reads the seat's keymap over `connection` (not yet started; may be null,
  /// and then keys are read in xkbcommon's default keymap) and sees from it when a grant's
  /// devices joined the seat. Starts the connection's event thread.
  static Result<std::unique_ptr<PortalInput>> open(std::shared_ptr<PortalSession> session,
                                                   std::shared_ptr<WaylandConnection> connection);
  ~PortalInput() override;
  PortalInput(const PortalInput&) = delete;
  PortalInput& operator=(const PortalInput&) = delete;

  /// The streams' bounding box. A granted session without streams gives a box of one pixel, so
  /// that buttons still go out where the pointer is; moves then fail saying why.
  Result<LayoutBox> layout_box() const override;
  Result<void> move_to(unsigned x, unsigned y, const LayoutBox& extent) override;
  Result<void> button(std::uint32_t code, bool down) override;
  Result<void> notch(ScrollAxis axis, bool positive) override;
  Result<void> key(std::uint32_t evdev_key, bool down) override;
  Result<KeymapInForce> keymap() override;
  /// Only nullptr (the compositor's own, which is always in force): the portal has no call that
  /// changes the keymap.
  Result<void> use_keymap(std::shared_ptr<const Keymap> keymap) override;
  /// Only nullopt: the portal cannot lock a layout.
  Result<void> use_layout(std::optional<std::uint32_t> layout) override;
  Result<void> settle(std::chrono::milliseconds timeout) override;

 private:
  PortalInput(std::shared_ptr<PortalSession> session, std::shared_ptr<WaylandConnection> connection)
      : session_(std::move(session)), connection_(std::move(connection)) {}
  /// Waits, right after a grant, until the seat has a device of `capability` (wl_seat's bits).
  void await_seat(std::uint32_t capability);

  std::shared_ptr<PortalSession> session_;
  std::shared_ptr<WaylandConnection> connection_;
  wl_seat* seat_ = nullptr;
  std::unique_ptr<SeatKeymap> seat_keymap_;
  std::optional<KeymapState> state_;  // over the keymap in force

  std::mutex seat_mutex_;
  std::shared_ptr<const Keymap> announced_;  // the seat's newest; null until it has a keyboard
};
