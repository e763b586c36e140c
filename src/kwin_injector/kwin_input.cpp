#include "kwin_injector/kwin_input.h"

#include <poll.h>
#include <sys/mman.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <unordered_set>

#include "keyboard_layout/keymap_search.h"
#include "support/logging.h"
#include "support/unique_fd.h"
#include "wayland_protocols/fake-input-client-protocol.h"
#include "wayland_protocols/xdg-output-unstable-v1-client-protocol.h"

namespace kwin {

namespace {

constexpr std::string_view kFakeInput = "org_kde_kwin_fake_input";
constexpr std::string_view kSeat = "wl_seat";
constexpr std::string_view kOutput = "wl_output";
constexpr std::string_view kOutputManager = "zxdg_output_manager_v1";
constexpr std::string_view kTarget = "quorvane_rc_stub::kwin_injector";
// Keys arrived with version 4, absolute motion with 3.
constexpr std::uint32_t kFakeInputVersion = 4;
// What KWin may show the user about who asks for fake input, and why.
constexpr const char* kApplication = "quorvane-rc-stub";
constexpr const char* kReason = "remote control of this desktop by a trusted web page";

// One wheel notch as a mouse wheel reports it to clients.
constexpr double kNotchValue = 15.0;
// How long the releases of a closing layer may take to reach the compositor.
constexpr std::chrono::seconds kReleaseSettle{1};

Error input_failed(std::string_view why) {
  return Error{std::string("simulating input failed: (").append(why).append(")")};
}

template <class T>
T* bind_global(const WaylandConnection& connection, std::string_view interface,
               const wl_interface* type, std::uint32_t max_version) {
  const WaylandGlobal* global = connection.find(interface);
  if (global == nullptr) return nullptr;
  return static_cast<T*>(wl_registry_bind(connection.registry(), global->name, type,
                                          std::min(global->version, max_version)));
}

bool is_keypad_keysym(xkb_keysym_t keysym) {
  return keysym >= XKB_KEY_KP_Space && keysym <= XKB_KEY_KP_Equal;
}

// The character a key types at the first level of the first layout; 0 for none (control
// characters such as Return's and Escape's count as none, and so does the keypad).
char32_t first_level_character(xkb_keymap* keymap, xkb_keycode_t keycode) {
  const xkb_keysym_t* syms = nullptr;
  if (xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, 0, &syms) != 1) return 0;
  if (is_keypad_keysym(syms[0])) return 0;
  const char32_t c = xkb_keysym_to_utf32(syms[0]);
  if (c < 0x20 || c == 0x7F) return 0;
  return c;
}

const Keymap* us_keymap() {
  static const std::optional<Keymap> us = []() -> std::optional<Keymap> {
    auto compiled = Keymap::us();
    if (!compiled) return std::nullopt;
    return std::move(*compiled);
  }();
  return us ? &*us : nullptr;
}

}  // namespace

std::optional<std::pair<double, double>> nearest_on_outputs(double x, double y,
                                                            std::span<const OutputRect> outputs) {
  std::optional<std::pair<double, double>> best;
  double best_distance = 0;
  for (const OutputRect& rect : outputs) {
    if (rect.width <= 0 || rect.height <= 0) continue;
    const double cx =
        std::clamp(x, static_cast<double>(rect.x), static_cast<double>(rect.x) + rect.width);
    const double cy =
        std::clamp(y, static_cast<double>(rect.y), static_cast<double>(rect.y) + rect.height);
    const double distance = std::hypot(cx - x, cy - y);
    if (!best || distance < best_distance) {
      best = {cx, cy};
      best_distance = distance;
    }
  }
  return best;
}

std::u32string characters_missing(const Keymap& keymap, std::u32string_view characters) {
  keyboard_layout::KeymapSearch search(keymap.get());
  std::u32string missing;
  std::unordered_set<char32_t> seen;
  for (const char32_t c : characters) {
    if (!seen.insert(c).second) continue;
    const auto stroke = search.find(c, keyboard_layout::LockedState{});
    // Another layout's key would need a layout switch, which fake input cannot make.
    if (!stroke || stroke->layout != 0) missing.push_back(c);
  }
  return missing;
}

std::uint32_t key_with_us_meaning(const Keymap& keymap, std::uint32_t evdev_key) {
  const Keymap* us = us_keymap();
  if (us == nullptr) return evdev_key;
  const char32_t wanted = first_level_character(us->get(), evdev_key + 8);
  if (wanted == 0) return evdev_key;
  // The key at the same position first: on most layouts most keys keep their character.
  if (first_level_character(keymap.get(), evdev_key + 8) == wanted) return evdev_key;
  const xkb_keycode_t min = xkb_keymap_min_keycode(keymap.get());
  const xkb_keycode_t max = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(keymap.get()), 255);
  for (xkb_keycode_t keycode = std::max<xkb_keycode_t>(min, 8); keycode <= max; ++keycode) {
    if (first_level_character(keymap.get(), keycode) == wanted) return keycode - 8;
  }
  return evdev_key;
}

struct KwinInputListeners {
  static void logical_position(void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
    auto* output = static_cast<KwinInput::Output*>(data);
    std::lock_guard lock(output->owner->outputs_mutex_);
    output->rect.x = x;
    output->rect.y = y;
  }
  static void logical_size(void* data, zxdg_output_v1*, std::int32_t width, std::int32_t height) {
    auto* output = static_cast<KwinInput::Output*>(data);
    std::lock_guard lock(output->owner->outputs_mutex_);
    output->rect.width = width;
    output->rect.height = height;
  }
  static void done(void*, zxdg_output_v1*) {}
  static void name(void*, zxdg_output_v1*, const char*) {}
  static void description(void*, zxdg_output_v1*, const char*) {}

  static void keyboard_keymap(void* data, wl_keyboard*, std::uint32_t format, std::int32_t fd,
                              std::uint32_t size) {
    const UniqueFd owned(fd);
    if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 || size == 0) return;
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, owned.get(), 0);
    if (map == MAP_FAILED) return;
    const std::string text(static_cast<const char*>(map), size);
    munmap(map, size);
    static_cast<KwinInput*>(data)->announced_keymap(text);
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
};

namespace {
const zxdg_output_v1_listener xdg_output_listener{
    &KwinInputListeners::logical_position, &KwinInputListeners::logical_size,
    &KwinInputListeners::done, &KwinInputListeners::name, &KwinInputListeners::description};
const wl_keyboard_listener seat_keyboard_listener{
    &KwinInputListeners::keyboard_keymap,    &KwinInputListeners::keyboard_enter,
    &KwinInputListeners::keyboard_leave,     &KwinInputListeners::keyboard_key,
    &KwinInputListeners::keyboard_modifiers, &KwinInputListeners::keyboard_repeat};
const wl_seat_listener seat_listener{&KwinInputListeners::seat_capabilities,
                                     &KwinInputListeners::seat_name};
}  // namespace

void KwinInputListeners::seat_capabilities(void* data, wl_seat* seat, std::uint32_t capabilities) {
  auto* input = static_cast<KwinInput*>(data);
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) == 0 || input->seat_keyboard_ != nullptr) return;
  input->seat_keyboard_ = wl_seat_get_keyboard(seat);
  wl_keyboard_add_listener(input->seat_keyboard_, &seat_keyboard_listener, input);
}

bool KwinInput::offered_by(const WaylandConnection& connection) {
  return connection.find(kFakeInput, kFakeInputVersion) != nullptr &&
         connection.find(kSeat) != nullptr && connection.find(kOutputManager) != nullptr;
}

KwinInput::KwinInput(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection)) {}

Result<std::unique_ptr<KwinInput>> KwinInput::open(std::shared_ptr<WaylandConnection> connection) {
  if (!offered_by(*connection)) {
    return fail("the compositor offers no fake input with keys (org_kde_kwin_fake_input 4)");
  }
  std::unique_ptr<KwinInput> input(new KwinInput(connection));
  input->fake_input_ = bind_global<org_kde_kwin_fake_input>(
      *connection, kFakeInput, &org_kde_kwin_fake_input_interface, kFakeInputVersion);
  org_kde_kwin_fake_input_authenticate(input->fake_input_, kApplication, kReason);
  input->seat_ = bind_global<wl_seat>(*connection, kSeat, &wl_seat_interface, 1);
  wl_seat_add_listener(input->seat_, &seat_listener, input.get());
  input->output_manager_ = bind_global<zxdg_output_manager_v1>(
      *connection, kOutputManager, &zxdg_output_manager_v1_interface, 3);
  for (const auto& global : connection->globals()) {
    if (global.interface == kOutput) input->add_output(global.name, global.version);
  }
  KwinInput* raw = input.get();
  input->outputs_watch_ = connection->on_global(
      [raw](const WaylandGlobal& global) {
        if (global.interface == kOutput) raw->add_output(global.name, global.version);
      },
      [raw](std::uint32_t name) { raw->remove_output(name); });
  // The seat tells its capabilities, then its keyboard its keymap; the outputs their places.
  for (int trip = 0; trip < 2; ++trip) {
    if (auto done = connection->roundtrip(); !done) return fail(std::move(done).error());
  }
  if (!input->seat_keymap()) {
    auto fallback = Keymap::system_default();
    if (!fallback) return fail(std::move(fallback).error());
    logging::emit(logging::Level::Debug, kTarget,
                  "no keyboard on the seat: keys are read in xkbcommon's default keymap");
    std::lock_guard lock(input->keymap_mutex_);
    input->keymap_ = std::make_shared<const Keymap>(std::move(*fallback));
  }
  return input;
}

KwinInput::~KwinInput() {
  outputs_watch_ = {};
  for (const std::uint32_t key : std::vector(held_keys_)) (void)this->key(key, false);
  for (const std::uint32_t code : std::vector(held_buttons_)) (void)button(code, false);
  // A compositor that sees the hang-up drops what it had not read yet, and KWin keeps a key held
  // by a fake-input client that went away: the releases must have been taken first.
  if (!connection_->lost()) (void)released_before(kReleaseSettle);
  if (seat_keyboard_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_keyboard_));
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
  // The protocol has no destructor request: the object ends with the connection.
  if (fake_input_ != nullptr) org_kde_kwin_fake_input_destroy(fake_input_);
  (void)connection_->flush();
}

// A round trip on a queue of its own, read here whether or not the connection's event thread
// still runs (it has stopped when the injector closes): both read through prepare_read, and only
// this queue is dispatched.
Result<void> KwinInput::released_before(std::chrono::milliseconds timeout) {
  wl_display* display = connection_->display();
  std::unique_ptr<wl_event_queue, void (*)(wl_event_queue*)> queue(wl_display_create_queue(display),
                                                                   &wl_event_queue_destroy);
  if (!queue) return fail("wl_display_create_queue failed");
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (wrapper == nullptr) return fail("wl_proxy_create_wrapper failed");
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue.get());
  wl_callback* callback = wl_display_sync(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  if (callback == nullptr) return fail("wl_display_sync failed");
  bool done = false;
  static const wl_callback_listener listener{
      [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }};
  wl_callback_add_listener(callback, &listener, &done);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Result<void> outcome;
  while (!done) {
    if (wl_display_dispatch_queue_pending(display, queue.get()) < 0) {
      outcome = fail("the Wayland compositor connection is lost");
      break;
    }
    if (done) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome = fail("the Wayland compositor did not answer in time");
      break;
    }
    if (wl_display_prepare_read_queue(display, queue.get()) != 0) continue;  // events queued
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      outcome = fail("the Wayland compositor connection is lost");
      break;
    }
    pollfd watched{wl_display_get_fd(display), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(std::min<long>(left.count(), 50))) > 0) {
      if (wl_display_read_events(display) < 0) {
        outcome = fail("the Wayland compositor connection is lost");
        break;
      }
    } else {
      wl_display_cancel_read(display);
    }
  }
  wl_callback_destroy(callback);
  return outcome;
}

void KwinInput::add_output(std::uint32_t name, std::uint32_t version) {
  auto output = std::make_unique<Output>();
  output->owner = this;
  output->output = static_cast<wl_output*>(
      wl_registry_bind(connection_->registry(), name, &wl_output_interface, std::min(version, 2u)));
  output->xdg_output = zxdg_output_manager_v1_get_xdg_output(output_manager_, output->output);
  zxdg_output_v1_add_listener(output->xdg_output, &xdg_output_listener, output.get());
  std::lock_guard lock(outputs_mutex_);
  outputs_[name] = std::move(output);
}

void KwinInput::remove_output(std::uint32_t name) {
  std::lock_guard lock(outputs_mutex_);
  auto found = outputs_.find(name);
  if (found == outputs_.end()) return;
  zxdg_output_v1_destroy(found->second->xdg_output);
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(found->second->output));
  outputs_.erase(found);
}

void KwinInput::announced_keymap(std::string_view text) {
  auto keymap = Keymap::from_text(text);
  if (!keymap) {
    logging::emit(logging::Level::Debug, kTarget, "the seat's keymap does not compile: ignored");
    return;
  }
  std::lock_guard lock(keymap_mutex_);
  keymap_ = std::make_shared<const Keymap>(std::move(*keymap));
}

std::shared_ptr<const Keymap> KwinInput::seat_keymap() const {
  std::lock_guard lock(keymap_mutex_);
  return keymap_;
}

Result<void> KwinInput::alive() const {
  if (connection_->lost()) return fail(input_failed("the Wayland compositor connection is lost"));
  return {};
}

Result<void> KwinInput::sent() {
  if (auto flushed = connection_->flush(); !flushed) {
    return fail(input_failed(flushed.error().message));
  }
  return {};
}

Result<LayoutBox> KwinInput::layout_box() const {
  if (auto ok = alive(); !ok) return fail(std::move(ok).error());
  std::lock_guard lock(outputs_mutex_);
  long left = LONG_MAX, top = LONG_MAX, right = LONG_MIN, bottom = LONG_MIN;
  for (const auto& [name, output] : outputs_) {
    const OutputRect& r = output->rect;
    if (r.width <= 0 || r.height <= 0) continue;
    left = std::min<long>(left, r.x);
    top = std::min<long>(top, r.y);
    right = std::max<long>(right, long{r.x} + r.width);
    bottom = std::max<long>(bottom, long{r.y} + r.height);
  }
  if (left > right) return fail(input_failed("the compositor reports no output"));
  return LayoutBox{static_cast<int>(left), static_cast<int>(top),
                   static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top)};
}

Result<void> KwinInput::move_to(unsigned x, unsigned y, const LayoutBox& extent) {
  if (auto ok = alive(); !ok) return ok;
  std::vector<OutputRect> rects;
  {
    std::lock_guard lock(outputs_mutex_);
    for (const auto& [name, output] : outputs_) rects.push_back(output->rect);
  }
  const auto point =
      nearest_on_outputs(static_cast<double>(extent.x) + std::min(x, extent.width),
                         static_cast<double>(extent.y) + std::min(y, extent.height), rects);
  if (!point) return fail(input_failed("the compositor reports no output"));
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input_, wl_fixed_from_double(point->first),
                                                  wl_fixed_from_double(point->second));
  return sent();
}

Result<void> KwinInput::button(std::uint32_t code, bool down) {
  if (auto ok = alive(); !ok) return ok;
  org_kde_kwin_fake_input_button(
      fake_input_, code, down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  if (auto flushed = sent(); !flushed) return flushed;
  std::erase(held_buttons_, code);
  if (down) held_buttons_.push_back(code);
  return {};
}

Result<void> KwinInput::notch(ScrollAxis axis, bool positive) {
  if (auto ok = alive(); !ok) return ok;
  const std::uint32_t wl_axis = axis == ScrollAxis::Vertical ? WL_POINTER_AXIS_VERTICAL_SCROLL
                                                             : WL_POINTER_AXIS_HORIZONTAL_SCROLL;
  org_kde_kwin_fake_input_axis(fake_input_, wl_axis,
                               wl_fixed_from_double(positive ? kNotchValue : -kNotchValue));
  return sent();
}

Result<void> KwinInput::key(std::uint32_t evdev_key, bool down) {
  if (auto ok = alive(); !ok) return ok;
  org_kde_kwin_fake_input_keyboard_key(
      fake_input_, evdev_key,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (auto flushed = sent(); !flushed) return flushed;
  std::erase(held_keys_, evdev_key);
  if (down) held_keys_.push_back(evdev_key);
  return {};
}

Result<KeymapInForce> KwinInput::keymap() {
  if (auto ok = alive(); !ok) return fail(std::move(ok).error());
  return KeymapInForce{seat_keymap(), keyboard_layout::LockedState{}};
}

Result<void> KwinInput::use_keymap(std::shared_ptr<const Keymap> keymap) {
  if (!keymap) return {};
  return fail(input_failed("fake input cannot add keys to the compositor's keymap"));
}

Result<void> KwinInput::use_layout(std::optional<std::uint32_t> layout) {
  if (!layout || *layout == 0) return {};
  return fail(input_failed("fake input cannot switch the compositor's keyboard layout"));
}

Result<void> KwinInput::settle(std::chrono::milliseconds timeout) {
  return connection_->sync(timeout);
}

}  // namespace kwin
