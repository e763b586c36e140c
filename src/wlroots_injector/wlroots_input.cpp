#include "wlroots_injector/wlroots_input.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "wayland_protocols/virtual-keyboard-unstable-v1-client-protocol.h"
#include "wayland_protocols/wlr-virtual-pointer-unstable-v1-client-protocol.h"
#include "wayland_protocols/xdg-output-unstable-v1-client-protocol.h"

namespace {

constexpr std::string_view kSeat = "wl_seat";
constexpr std::string_view kOutput = "wl_output";
constexpr std::string_view kOutputManager = "zxdg_output_manager_v1";
constexpr std::string_view kPointerManager = "zwlr_virtual_pointer_manager_v1";
constexpr std::string_view kKeyboardManager = "zwp_virtual_keyboard_manager_v1";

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
  static void name(void*, zxdg_output_v1*, const char*) {}
  static void description(void*, zxdg_output_v1*, const char*) {}
};

namespace {
const zxdg_output_v1_listener xdg_output_listener{
    &WlrootsInputListeners::logical_position, &WlrootsInputListeners::logical_size,
    &WlrootsInputListeners::done, &WlrootsInputListeners::name,
    &WlrootsInputListeners::description};
}  // namespace

bool WlrootsInput::offered_by(const WaylandConnection& connection) {
  return connection.find(kPointerManager) != nullptr &&
         connection.find(kKeyboardManager) != nullptr && connection.find(kSeat) != nullptr &&
         connection.find(kOutputManager) != nullptr;
}

WlrootsInput::WlrootsInput(std::shared_ptr<WaylandConnection> connection, UsKeymap keymap)
    : connection_(std::move(connection)), keymap_(std::move(keymap)) {}

Result<std::unique_ptr<WlrootsInput>> WlrootsInput::open(
    std::shared_ptr<WaylandConnection> connection) {
  if (!offered_by(*connection)) {
    return fail("the compositor offers no virtual pointer and keyboard");
  }
  auto keymap = UsKeymap::compile();
  if (!keymap) return fail(std::move(keymap).error());
  auto keymap_file = keymap->keymap_file();
  if (!keymap_file) return fail(std::move(keymap_file).error());

  std::unique_ptr<WlrootsInput> input(new WlrootsInput(connection, std::move(*keymap)));
  input->seat_ = bind_global<wl_seat>(*connection, kSeat, &wl_seat_interface, 1);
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
  zwp_virtual_keyboard_v1_keymap(input->keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1,
                                 keymap_file->first.get(), keymap_file->second);
  // The round trip brings the outputs' positions and sizes, and tells whether the compositor
  // accepted the devices (a refusal is a protocol error that ends the connection).
  if (auto done = connection->roundtrip(); !done) {
    return fail(std::move(done).error().context("the compositor refused the virtual devices"));
  }
  return input;
}

WlrootsInput::~WlrootsInput() {
  outputs_watch_ = {};  // no output announcement reaches us from here on
  // Keys still held are let go, in the order they were pressed, as the X11 layer does on close.
  for (const std::uint32_t key : std::vector(held_keys_)) (void)this->key(key, false);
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

Result<void> WlrootsInput::key(std::uint32_t evdev_key, bool down) {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  zwp_virtual_keyboard_v1_key(
      keyboard_, now_ms(), evdev_key,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  // The compositor takes a virtual keyboard's modifiers only from this request, never from its
  // keys: without it Shift+a would type "a".
  const ModifierMasks masks = keymap_.update(evdev_key, down);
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
