#pragma once
// The input layer of the wlroots backend: one virtual pointer and one virtual keyboard on the
// compositor's first seat, and the layout box of all outputs that absolute motion spans. In the
// physical key mode the keyboard takes the seat's keymap and follows it as it changes.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keys/key_mode.h"
#include "support/error.h"
#include "wayland/keymap.h"
#include "wayland/output_layout.h"
#include "wayland/seat_keymap.h"
#include "wayland/virtual_input.h"
#include "wayland/wayland_connection.h"

struct wl_seat;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;

/// Not thread-safe except where noted: its owner serialises calls (one lock, as for the X11 input
/// layer). Every call fails once the compositor connection is lost.
class WlrootsInput final : public VirtualInput {
 public:
  /// Whether the compositor offers what this layer needs: a virtual pointer manager, a virtual
  /// keyboard manager, a seat and the output layout.
  static bool offered_by(const WaylandConnection& connection);

  /// Creates the devices and sends the keymap: the US one, or in the physical key mode the one
  /// the seat's keyboard has (xkbcommon's default when the seat has no keyboard). Call before the
  /// connection's event thread starts.
  static Result<std::unique_ptr<WlrootsInput>> open(std::shared_ptr<WaylandConnection> connection,
                                                    KeyMode mode = KeyMode::Us);
  /// Releases the keys this layer still holds, then destroys the devices.
  ~WlrootsInput() override;
  WlrootsInput(const WlrootsInput&) = delete;
  WlrootsInput& operator=(const WlrootsInput&) = delete;

  /// The layout box as the compositor last described it. Safe from any thread.
  Result<LayoutBox> layout_box() const override;
  Result<void> move_to(unsigned x, unsigned y, const LayoutBox& extent) override;
  Result<void> button(std::uint32_t code, bool down) override;
  Result<void> notch(ScrollAxis axis, bool positive) override;
  /// Presses or releases a Linux key code, then tells the compositor the modifier state that
  /// follows from it.
  Result<void> key(std::uint32_t evdev_key, bool down) override;
  Result<KeymapInForce> keymap() override;
  Result<void> use_keymap(std::shared_ptr<const Keymap> keymap) override;
  Result<void> use_layout(std::optional<std::uint32_t> layout) override;
  /// A round trip on the connection, from any thread once its event thread runs.
  Result<void> settle(std::chrono::milliseconds timeout) override;
  void begin_batch() override { batching_ = true; }
  Result<void> end_batch() override;

 private:
  explicit WlrootsInput(std::shared_ptr<WaylandConnection> connection);
  Result<void> sent();
  Result<void> send_key(std::uint32_t evdev_key, bool down);
  Result<void> send_masks(const ModifierMasks& masks);
  /// Sends `keymap` to the compositor and reads keys in it from now on.
  Result<void> upload(std::shared_ptr<const Keymap> keymap);
  /// Takes up the keymap the seat announced last, unless a temporary one is in force.
  Result<void> follow_seat();
  /// On the event thread: a keymap the seat's keyboard announced.
  void seat_keymap(Keymap keymap);

  std::shared_ptr<WaylandConnection> connection_;
  KeyMode mode_ = KeyMode::Us;
  std::optional<KeymapState> state_;  // over the keymap in force
  bool temporary_ = false;            // the keymap in force came from use_keymap
  bool batching_ = false;             // requests wait for end_batch to be flushed
  wl_seat* seat_ = nullptr;
  std::unique_ptr<SeatKeymap> seat_keymap_;  // the physical key mode's view of the seat
  std::unique_ptr<OutputLayout> outputs_;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ = nullptr;
  ModifierMasks sent_masks_;
  std::vector<std::uint32_t> held_keys_;  // pressed and not released, in order

  // The event thread reports the seat's keymaps; key calls take them up.
  std::mutex seat_mutex_;
  std::shared_ptr<const Keymap> base_;          // the keyboard's own keymap
  std::shared_ptr<const Keymap> seat_pending_;  // announced, not taken up yet
  std::deque<std::string> temporaries_;         // texts of ours the seat may echo back
};
