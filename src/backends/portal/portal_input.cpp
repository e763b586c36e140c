#include "backends/portal/portal_input.h"

#include <wayland-client.h>

#include <algorithm>
#include <thread>

#include "support/logging.h"

namespace {

Error input_failed(std::string_view why) {
  return Error{std::string("simulating input failed: (").append(why).append(")")};
}

}  // namespace

Result<std::unique_ptr<PortalInput>> PortalInput::open(
    std::shared_ptr<PortalSession> session, std::shared_ptr<WaylandConnection> connection) {
  std::unique_ptr<PortalInput> input(new PortalInput(std::move(session), connection));
  if (connection) {
    if (const WaylandGlobal* seat = connection->find("wl_seat"); seat != nullptr) {
      input->seat_ = static_cast<wl_seat*>(
          wl_registry_bind(connection->registry(), seat->name, &wl_seat_interface, 1));
      PortalInput* raw = input.get();
      // Headless compositors have no keyboard until the portal session's virtual one joins the
      // seat: the keymap is announced then, on the event thread.
      auto seat_keymap = SeatKeymap::open(connection, input->seat_, [raw](Keymap keymap) {
        std::lock_guard lock(raw->seat_mutex_);
        raw->announced_ = std::make_shared<const Keymap>(std::move(keymap));
      });
      if (!seat_keymap) return fail(std::move(seat_keymap).error());
      input->seat_keymap_ = std::move(*seat_keymap);
    }
    connection->start();
  }
  // The keymap keys are read in is ready before the first key: compiling xkbcommon's default
  // when the seat has no keyboard yet takes milliseconds.
  (void)input->keymap();
  return input;
}

// Right after a grant mutter is still adding the session's devices to its seat, and on a seat
// that had no device of the kind, events that come first reach no client. The seat announces the
// device: the connection is read meanwhile (a sync on its owner's thread reads for itself), at
// most until the session's bound, which is all a layer without the seat can wait.
void PortalInput::await_seat(std::uint32_t capability) {
  if (seat_keymap_ && (seat_keymap_->capabilities() & capability) != 0) return;
  const auto until = session_->devices_settle_until();
  if (std::chrono::steady_clock::now() >= until) return;
  if (!seat_keymap_ || !connection_) {
    std::this_thread::sleep_until(until);
    return;
  }
  constexpr auto kLook = std::chrono::milliseconds(1);
  while ((seat_keymap_->capabilities() & capability) == 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
    if (auto synced = connection_->sync(left); !synced) return;
    if ((seat_keymap_->capabilities() & capability) != 0) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kLook, until - now));
  }
}

PortalInput::~PortalInput() {
  if (connection_) connection_->stop();
  if (seat_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
  seat_keymap_.reset();  // after the seat, whose listener reaches it
}

Result<LayoutBox> PortalInput::layout_box() const {
  const ConsentStatus status = session_->status();
  if (status.state != Consent::Granted) {
    // The call that fails says why (not granted): the box is only asked first.
    return LayoutBox{0, 0, 1, 1};
  }
  if (auto box = streams_box(status.streams)) return *box;
  return LayoutBox{0, 0, 1, 1};
}

Result<void> PortalInput::move_to(unsigned x, unsigned y, const LayoutBox& extent) {
  if (auto granted = session_->granted(); !granted) {
    return fail(input_failed(granted.error().message));
  }
  const ConsentStatus status = session_->status();
  if (status.streams.empty()) {
    return fail(input_failed(
        "the pointer cannot be placed: " +
        (status.no_pointer.empty() ? std::string("no screen-cast stream") : status.no_pointer)));
  }
  auto point = place_on_streams(status.streams, static_cast<long long>(extent.x) + x,
                                static_cast<long long>(extent.y) + y);
  if (!point) return fail(input_failed("the screen-cast streams have no area"));
  await_seat(WL_SEAT_CAPABILITY_POINTER);
  if (auto sent = session_->motion(*point); !sent) return fail(input_failed(sent.error().message));
  return {};
}

Result<void> PortalInput::button(std::uint32_t code, bool down) {
  await_seat(WL_SEAT_CAPABILITY_POINTER);
  if (auto sent = session_->button(code, down); !sent) {
    return fail(input_failed(sent.error().message));
  }
  return {};
}

Result<void> PortalInput::notch(ScrollAxis axis, bool positive) {
  await_seat(WL_SEAT_CAPABILITY_POINTER);
  if (auto sent = session_->axis(axis == ScrollAxis::Horizontal, positive ? 1 : -1); !sent) {
    return fail(input_failed(sent.error().message));
  }
  return {};
}

Result<void> PortalInput::key(std::uint32_t evdev_key, bool down) {
  await_seat(WL_SEAT_CAPABILITY_KEYBOARD);
  if (auto sent = session_->keycode(evdev_key, down); !sent) {
    return fail(input_failed(sent.error().message));
  }
  if (state_) (void)state_->update(evdev_key, down);
  return {};
}

Result<KeymapInForce> PortalInput::keymap() {
  std::shared_ptr<const Keymap> announced;
  {
    std::lock_guard lock(seat_mutex_);
    announced = announced_;
  }
  if (!announced && !state_) {
    auto fallback = Keymap::system_default();
    if (!fallback) return fail(input_failed(fallback.error().message));
    announced = std::make_shared<const Keymap>(std::move(*fallback));
  }
  if (announced && (!state_ || state_->keymap() != announced)) {
    auto fresh = KeymapState::fresh(announced);
    if (!fresh) return fail(std::move(fresh).error());
    state_.emplace(std::move(*fresh));
  }
  return KeymapInForce{state_->keymap(), state_->locked()};
}

Result<void> PortalInput::use_keymap(std::shared_ptr<const Keymap> keymap) {
  if (!keymap) return {};
  return fail(input_failed(
      "the desktop portal cannot give the keyboard another keymap: the character is not on the "
      "desktop's keyboard layout"));
}

Result<void> PortalInput::use_layout(std::optional<std::uint32_t> layout) {
  if (!layout) return {};
  if (state_ && state_->locked().layout == *layout) return {};
  return fail(input_failed(
      "the desktop portal cannot switch the keyboard layout: the character is only in another "
      "layout"));
}

Result<void> PortalInput::settle(std::chrono::milliseconds timeout) {
  if (session_->status().state != Consent::Granted) return {};
  if (auto pinged = session_->ping(timeout); !pinged) {
    return fail(input_failed(pinged.error().message));
  }
  return {};
}
