#include "backends/wlroots/wlroots_input.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/logging.h"
#include "wayland/bind_global.h"
#include "wayland_protocols/virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland_protocols/wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace {

constexpr std::string_view kSeat = "wl_seat";
constexpr std::string_view kPointerManager = "zwlr_virtual_pointer_manager_v1";
constexpr std::string_view kKeyboardManager = "zwp_virtual_keyboard_manager_v1";
constexpr std::string_view kTarget = "quorvane_rc_stub::wlroots_injector";

// How long a new keymap may take to reach the compositor's clients before a key is read in it.
constexpr std::chrono::seconds kKeymapSettle{1};
// Temporary keymaps whose echo from the seat is still recognised as ours.
constexpr std::size_t kRememberedTemporaries = 4;

// One wheel notch as a mouse wheel reports it to clients: 15 units and one discrete step.
constexpr double kNotchValue = 15.0;

// Timestamps of one device share a clock with an undefined base: milliseconds of the monotonic
// clock, wrapping as the protocol's 32-bit field does.
std::uint32_t now_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Error input_failed(std::string_view why) {
  return Error{std::string("simulating input failed: (").append(why).append(")")};
}

}  // namespace

bool WlrootsInput::offered_by(const WaylandConnection& connection) {
  return connection.find(kPointerManager) != nullptr &&
         connection.find(kKeyboardManager) != nullptr && connection.find(kSeat) != nullptr &&
         OutputLayout::offered_by(connection);
}

WlrootsInput::WlrootsInput(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

Result<std::unique_ptr<WlrootsInput>> WlrootsInput::open(
    std::shared_ptr<WaylandConnection> connection, KeyMode mode) {
  if (!offered_by(*connection)) {
    return fail("the compositor offers no virtual pointer and keyboard");
  }
  std::unique_ptr<WlrootsInput> input(new WlrootsInput(connection));
  input->mode_ = mode;
  input->seat_ = bind_global<wl_seat>(*connection, kSeat, &wl_seat_interface, 1);
  if (mode == KeyMode::Physical) {
    // Before our own keyboard exists and can be the one the seat reports.
    WlrootsInput* raw = input.get();
    auto seat_keymap = SeatKeymap::open(
        connection, input->seat_, [raw](Keymap keymap) { raw->seat_keymap(std::move(keymap)); });
    if (!seat_keymap) return fail(std::move(seat_keymap).error());
    input->seat_keymap_ = std::move(*seat_keymap);
    std::lock_guard lock(input->seat_mutex_);
    input->base_ = std::exchange(input->seat_pending_, nullptr);
  }
  if (!input->base_) {
    auto keymap = mode == KeyMode::Physical ? Keymap::system_default() : Keymap::us();
    if (!keymap) return fail(std::move(keymap).error());
    if (mode == KeyMode::Physical) {
      logging::emit(logging::Level::Debug, kTarget,
                    "no keyboard on the seat: keys are read in xkbcommon's default keymap "
                    "(XKB_DEFAULT_* honoured)");
    }
    input->base_ = std::make_shared<const Keymap>(std::move(*keymap));
  }
  auto outputs = OutputLayout::open(connection);
  if (!outputs) return fail(std::move(outputs).error());
  input->outputs_ = std::move(*outputs);
  input->pointer_manager_ = bind_global<zwlr_virtual_pointer_manager_v1>(
      *connection, kPointerManager, &zwlr_virtual_pointer_manager_v1_interface, 2);
  input->keyboard_manager_ = bind_global<zwp_virtual_keyboard_manager_v1>(
      *connection, kKeyboardManager, &zwp_virtual_keyboard_manager_v1_interface, 1);

  input->pointer_ =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(input->pointer_manager_, input->seat_);
  input->keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(
      input->keyboard_manager_, input->seat_);
  // The upload's round trip brings the outputs' positions and sizes, and tells whether the
  // compositor accepted the devices (a refusal is a protocol error that ends the connection).
  if (auto uploaded = input->upload(input->base_); !uploaded) {
    return fail(std::move(uploaded).error().context("the compositor refused the virtual devices"));
  }
  return input;
}

WlrootsInput::~WlrootsInput() {
  outputs_.reset();  // no output announcement reaches us from here on
  // Keys still held are let go, in the order they were pressed, as the X11 layer does on close.
  for (const std::uint32_t key : std::vector(held_keys_)) (void)send_key(key, false);
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
  if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
  if (keyboard_manager_ != nullptr)
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_manager_));
  if (pointer_manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
  if (seat_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
  seat_keymap_.reset();  // after the seat, whose listener reaches it
  (void)connection_->flush();
}

Result<LayoutBox> WlrootsInput::layout_box() const {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  auto box = outputs_->box();
  if (!box) return fail(input_failed("the compositor reports no output"));
  return *box;
}

Result<void> WlrootsInput::sent() {
  if (batching_) {
    if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
    return {};
  }
  if (auto flushed = connection_->flush(); !flushed) {
    return fail(input_failed(flushed.error().message));
  }
  return {};
}

Result<void> WlrootsInput::end_batch() {
  batching_ = false;
  return sent();
}

Result<void> WlrootsInput::move_to(unsigned x, unsigned y, const LayoutBox& extent) {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), x, y, extent.width, extent.height);
  zwlr_virtual_pointer_v1_frame(pointer_);
  return sent();
}

Result<void> WlrootsInput::button(std::uint32_t code, bool down) {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  zwlr_virtual_pointer_v1_button(
      pointer_, now_ms(), code,
      down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  zwlr_virtual_pointer_v1_frame(pointer_);
  return sent();
}

Result<void> WlrootsInput::notch(ScrollAxis axis, bool positive) {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  const std::uint32_t wl_axis = axis == ScrollAxis::Vertical ? WL_POINTER_AXIS_VERTICAL_SCROLL
                                                             : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
  const double value = positive ? kNotchValue : -kNotchValue;
  zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
  zwlr_virtual_pointer_v1_axis_discrete(pointer_, now_ms(), wl_axis, wl_fixed_from_double(value),
                                        positive ? 1 : -1);
  zwlr_virtual_pointer_v1_frame(pointer_);
  return sent();
}

// A keymap the seat changed to is taken up by keymap(), which the injector asks before a key of
// its own: never between a character's modifier keys and its key.
Result<void> WlrootsInput::key(std::uint32_t evdev_key, bool down) {
  return send_key(evdev_key, down);
}

Result<void> WlrootsInput::send_key(std::uint32_t evdev_key, bool down) {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  zwp_virtual_keyboard_v1_key(
      keyboard_, now_ms(), evdev_key,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  // The compositor takes a virtual keyboard's modifiers only from this request, never from its
  // keys: without it Shift+a would type "a".
  const ModifierMasks masks = state_->update(evdev_key, down);
  if (masks != sent_masks_) {
    zwp_virtual_keyboard_v1_modifiers(keyboard_, masks.depressed, masks.latched, masks.locked,
                                      masks.group);
    sent_masks_ = masks;
  }
  if (auto flushed = sent(); !flushed) return flushed;
  if (down) {
    held_keys_.push_back(evdev_key);
  } else {
    std::erase(held_keys_, evdev_key);
  }
  return {};
}

Result<void> WlrootsInput::settle(std::chrono::milliseconds timeout) {
  return connection_->sync(timeout);
}

Result<void> WlrootsInput::send_masks(const ModifierMasks& masks) {
  zwp_virtual_keyboard_v1_modifiers(keyboard_, masks.depressed, masks.latched, masks.locked,
                                    masks.group);
  sent_masks_ = masks;
  return sent();
}

Result<void> WlrootsInput::upload(std::shared_ptr<const Keymap> keymap) {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  auto file = keymap->keymap_file();
  if (!file) return fail(input_failed(file.error().message));
  auto state = KeymapState::fresh(keymap);
  if (!state) return fail(input_failed(state.error().message));
  // The compositor keeps the keys held across a new keymap; so does our record of its state.
  for (const std::uint32_t held : held_keys_) state->update(held, true);
  zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, file->first.get(),
                                 file->second);
  state_ = std::move(*state);
  // The compositor recomputes the modifiers from the new keymap; ours, in its bits, are the ones
  // that count.
  if (auto masks = send_masks(state_->masks()); !masks) return masks;
  if (auto settled = connection_->sync(kKeymapSettle); !settled) {
    return fail(input_failed(settled.error().message));
  }
  return {};
}

Result<void> WlrootsInput::follow_seat() {
  if (mode_ != KeyMode::Physical || temporary_) return {};
  std::shared_ptr<const Keymap> announced;
  {
    std::lock_guard lock(seat_mutex_);
    if (!seat_pending_) return {};
    base_ = std::exchange(seat_pending_, nullptr);
    announced = base_;
  }
  logging::emit(logging::Level::Debug, kTarget, "the seat's keymap changed: keys follow it");
  return upload(std::move(announced));
}

void WlrootsInput::seat_keymap(Keymap keymap) {
  std::lock_guard lock(seat_mutex_);
  // Once our keyboard is the seat's active one, the seat announces what we uploaded: the keymap
  // in force, or a temporary one. Taking that up would make it the keyboard's own.
  if (base_ && base_->text() == keymap.text()) {
    seat_pending_.reset();
    return;
  }
  for (const std::string& ours : temporaries_) {
    if (ours == keymap.text()) return;
  }
  seat_pending_ = std::make_shared<const Keymap>(std::move(keymap));
}

Result<KeymapInForce> WlrootsInput::keymap() {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  if (auto followed = follow_seat(); !followed) return fail(std::move(followed).error());
  return KeymapInForce{state_->keymap(), state_->locked()};
}

Result<void> WlrootsInput::use_keymap(std::shared_ptr<const Keymap> keymap) {
  std::shared_ptr<const Keymap> target;
  {
    std::lock_guard lock(seat_mutex_);
    if (keymap) {
      temporaries_.push_back(keymap->text());
      if (temporaries_.size() > kRememberedTemporaries) temporaries_.pop_front();
      target = std::move(keymap);
    } else {
      if (seat_pending_) base_ = std::exchange(seat_pending_, nullptr);
      target = base_;
    }
  }
  temporary_ = target != base_;
  if (target == state_->keymap()) return {};
  return upload(std::move(target));
}

Result<void> WlrootsInput::use_layout(std::optional<std::uint32_t> layout) {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  const ModifierMasks masks = state_->use_layout(layout);
  if (masks == sent_masks_) return {};
  return send_masks(masks);
}
