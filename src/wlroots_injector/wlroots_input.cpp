#include "wlroots_injector/wlroots_input.h"

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>

#include "support/logging.h"
#include "wayland_protocols/virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland_protocols/wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "wayland_protocols/xdg-output-unstable-v1-client-protocol.h"

namespace {

constexpr std::string_view kSeat = "wl_seat";
constexpr std::string_view kOutput = "wl_output";
constexpr std::string_view kOutputManager = "zxdg_output_manager_v1";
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

template <class T>
T* bind_global(const WaylandConnection& connection, std::string_view interface,
               const wl_interface* type, std::uint32_t max_version) {
  const WaylandGlobal* global = connection.find(interface);
  if (global == nullptr) return nullptr;
  return static_cast<T*>(wl_registry_bind(connection.registry(), global->name, type,
                                          std::min(global->version, max_version)));
}

Error input_failed(std::string_view why) {
  return Error{std::string("simulating input failed: (").append(why).append(")")};
}

}  // namespace

struct WlrootsInputListeners {
  static void logical_position(void* data, zxdg_output_v1* /*output*/, std::int32_t x,
                               std::int32_t y) {
    auto* output = static_cast<WlrootsInput::Output*>(data);
    std::lock_guard lock(output->owner->outputs_mutex_);
    output->x = x;
    output->y = y;
  }
  static void logical_size(void* data, zxdg_output_v1* /*output*/, std::int32_t width,
                           std::int32_t height) {
    auto* output = static_cast<WlrootsInput::Output*>(data);
    std::lock_guard lock(output->owner->outputs_mutex_);
    output->width = width;
    output->height = height;
  }
  static void done(void*, zxdg_output_v1*) {}

  // The seat's keyboard, in the physical key mode only: its keymap is what the desktop types in.
  static void keyboard_keymap(void* data, wl_keyboard* /*keyboard*/, std::uint32_t format,
                              std::int32_t fd, std::uint32_t size) {
    const UniqueFd owned(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) return;
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, owned.get(), 0);
    if (map == MAP_FAILED) return;
    const std::string text(static_cast<const char*>(map), size);
    munmap(map, size);
    static_cast<WlrootsInput*>(data)->seat_keymap(text);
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
  static void name(void*, zxdg_output_v1*, const char*) {}
  static void description(void*, zxdg_output_v1*, const char*) {}
};

namespace {
const zxdg_output_v1_listener xdg_output_listener{
    &WlrootsInputListeners::logical_position, &WlrootsInputListeners::logical_size,
    &WlrootsInputListeners::done, &WlrootsInputListeners::name,
    &WlrootsInputListeners::description};
const wl_keyboard_listener seat_keyboard_listener{
    &WlrootsInputListeners::keyboard_keymap,    &WlrootsInputListeners::keyboard_enter,
    &WlrootsInputListeners::keyboard_leave,     &WlrootsInputListeners::keyboard_key,
    &WlrootsInputListeners::keyboard_modifiers, &WlrootsInputListeners::keyboard_repeat};
const wl_seat_listener seat_listener{&WlrootsInputListeners::seat_capabilities,
                                     &WlrootsInputListeners::seat_name};
}  // namespace

void WlrootsInputListeners::seat_capabilities(void* data, wl_seat* seat,
                                              std::uint32_t capabilities) {
  auto* input = static_cast<WlrootsInput*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0 || input->seat_keyboard_ != nullptr) return;
  input->seat_keyboard_ = wl_seat_get_keyboard(seat);
  wl_keyboard_add_listener(input->seat_keyboard_, &seat_keyboard_listener, input);
}

bool WlrootsInput::offered_by(const WaylandConnection& connection) {
  return connection.find(kPointerManager) != nullptr &&
         connection.find(kKeyboardManager) != nullptr && connection.find(kSeat) != nullptr &&
         connection.find(kOutputManager) != nullptr;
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
    // The seat tells its capabilities, then its keyboard its keymap: two round trips, before our
    // own keyboard exists and can be the one the seat reports.
    wl_seat_add_listener(input->seat_, &seat_listener, input.get());
    for (int trip = 0; trip < 2; ++trip) {
      if (auto done = connection->roundtrip(); !done) return fail(std::move(done).error());
    }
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
  input->output_manager_ = bind_global<zxdg_output_manager_v1>(
      *connection, kOutputManager, &zxdg_output_manager_v1_interface, 3);
  input->pointer_manager_ = bind_global<zwlr_virtual_pointer_manager_v1>(
      *connection, kPointerManager, &zwlr_virtual_pointer_manager_v1_interface, 2);
  input->keyboard_manager_ = bind_global<zwp_virtual_keyboard_manager_v1>(
      *connection, kKeyboardManager, &zwp_virtual_keyboard_manager_v1_interface, 1);
  for (const auto& global : connection->globals()) {
    if (global.interface == kOutput) input->add_output(global.name, global.version);
  }
  WlrootsInput* raw = input.get();
  input->outputs_watch_ = connection->on_global(
      [raw](const WaylandGlobal& global) {
        if (global.interface == kOutput) raw->add_output(global.name, global.version);
      },
      [raw](std::uint32_t name) { raw->remove_output(name); });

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
  outputs_watch_ = {};  // no output announcement reaches us from here on
  // Keys still held are let go, in the order they were pressed, as the X11 layer does on close.
  for (const std::uint32_t key : std::vector(held_keys_)) (void)send_key(key, false);
  if (seat_keyboard_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_keyboard_));
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
  if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
  if (keyboard_manager_ != nullptr)
    wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keyboard_manager_));
  if (pointer_manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
  {
    std::lock_guard lock(outputs_mutex_);
    for (auto& [name, output] : outputs_) {
      zxdg_output_v1_destroy(output->xdg_output);
      wl_proxy_destroy(reinterpret_cast<wl_proxy*>(output->output));
    }
    outputs_.clear();
  }
  if (output_manager_ != nullptr) zxdg_output_manager_v1_destroy(output_manager_);
  if (seat_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
  (void)connection_->flush();
}

void WlrootsInput::add_output(std::uint32_t name, std::uint32_t version) {
  auto output = std::make_unique<Output>();
  output->owner = this;
  output->output = static_cast<wl_output*>(
      wl_registry_bind(connection_->registry(), name, &wl_output_interface, std::min(version, 2u)));
  output->xdg_output = zxdg_output_manager_v1_get_xdg_output(output_manager_, output->output);
  // The record outlives its listener: it is erased only after its proxies are destroyed.
  zxdg_output_v1_add_listener(output->xdg_output, &xdg_output_listener, output.get());
  std::lock_guard lock(outputs_mutex_);
  outputs_[name] = std::move(output);
}

void WlrootsInput::remove_output(std::uint32_t name) {
  std::lock_guard lock(outputs_mutex_);
  auto found = outputs_.find(name);
  if (found == outputs_.end()) return;
  zxdg_output_v1_destroy(found->second->xdg_output);
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(found->second->output));
  outputs_.erase(found);
}

Result<LayoutBox> WlrootsInput::layout_box() const {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  std::lock_guard lock(outputs_mutex_);
  long left = LONG_MAX, top = LONG_MAX, right = LONG_MIN, bottom = LONG_MIN;
  for (const auto& [name, output] : outputs_) {
    if (output->width <= 0 || output->height <= 0) continue;
    left = std::min<long>(left, output->x);
    top = std::min<long>(top, output->y);
    right = std::max<long>(right, long{output->x} + output->width);
    bottom = std::max<long>(bottom, long{output->y} + output->height);
  }
  if (left > right) return fail(input_failed("the compositor reports no output"));
  return LayoutBox{static_cast<int>(left), static_cast<int>(top),
                   static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top)};
}

Result<void> WlrootsInput::sent() {
  if (auto flushed = connection_->flush(); !flushed) {
    return fail(input_failed(flushed.error().message));
  }
  return {};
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

void WlrootsInput::seat_keymap(std::string_view text) {
  auto keymap = Keymap::from_text(text);
  if (!keymap) {
    logging::emit(logging::Level::Debug, kTarget, "the seat's keymap does not compile: ignored");
    return;
  }
  std::lock_guard lock(seat_mutex_);
  // Once our keyboard is the seat's active one, the seat announces what we uploaded: the keymap
  // in force, or a temporary one. Taking that up would make it the keyboard's own.
  if (base_ && base_->text() == keymap->text()) {
    seat_pending_.reset();
    return;
  }
  for (const std::string& ours : temporaries_) {
    if (ours == keymap->text()) return;
  }
  seat_pending_ = std::make_shared<const Keymap>(std::move(*keymap));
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
