#include "backends/kde/kwin_input.h"

#include <poll.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <unordered_set>

#include "keys/keymap_search.h"
#include "support/logging.h"
#include "wayland/bind_global.h"
#include "wayland_protocols/fake-input-client-protocol.h"

namespace kwin {

namespace {

constexpr std::string_view kFakeInput = "org_kde_kwin_fake_input";
constexpr std::string_view kSeat = "wl_seat";
constexpr std::string_view kTarget = "quorvane_rc_stub::kwin_injector";
// Keys arrived with version 4, absolute motion with 3.
constexpr std::uint32_t kFakeInputVersion = 4;
// What KWin may show the user about who asks for fake input, and why.
constexpr const char* kApplication = "quorvane-rc-stub";
constexpr const char* kReason = "remote control of this desktop by a trusted web page";

// One wheel notch as a mouse wheel reports it to clients.
constexpr double kNotchValue = 15.0;
// How long a key waits at most for KWin to have taken it.
constexpr std::chrono::seconds kKeyPace{1};
// How long the releases of a closing layer may take to reach the compositor.
constexpr std::chrono::seconds kReleaseSettle{1};

Error input_failed(std::string_view why) {
  return Error{std::string("simulating input failed: (").append(why).append(")")};
}

}  // namespace

std::optional<std::pair<double, double>> nearest_on_outputs(double x, double y,
                                                            std::span<const LayoutBox> outputs) {
  std::optional<std::pair<double, double>> best;
  double best_distance = 0;
  for (const LayoutBox& rect : outputs) {
    if (rect.width == 0 || rect.height == 0) continue;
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

bool KwinInput::offered_by(const WaylandConnection& connection) {
  return connection.find(kFakeInput, kFakeInputVersion) != nullptr &&
         connection.find(kSeat) != nullptr && OutputLayout::offered_by(connection);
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
  auto outputs = OutputLayout::open(connection);
  if (!outputs) return fail(std::move(outputs).error());
  input->outputs_ = std::move(*outputs);
  input->seat_ = bind_global<wl_seat>(*connection, kSeat, &wl_seat_interface, 1);
  // Its round trips bring the outputs' places too.
  KwinInput* raw = input.get();
  auto seat_keymap = SeatKeymap::open(
      connection, input->seat_, [raw](Keymap keymap) { raw->announced_keymap(std::move(keymap)); });
  if (!seat_keymap) return fail(std::move(seat_keymap).error());
  input->seat_keymap_ = std::move(*seat_keymap);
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
  closing_ = true;   // the event thread has stopped: the one round trip below does for all
  outputs_.reset();  // no output announcement reaches us from here on
  for (const std::uint32_t key : std::vector(held_keys_)) (void)this->key(key, false);
  for (const std::uint32_t code : std::vector(held_buttons_)) (void)button(code, false);
  // A compositor that sees the hang-up drops what it had not read yet, and KWin keeps a key held
  // by a fake-input client that went away: the releases must have been taken first.
  if (!connection_->lost()) (void)released_before(kReleaseSettle);
  if (key_taken_ != nullptr) wl_callback_destroy(key_taken_);
  if (key_queue_ != nullptr) wl_event_queue_destroy(key_queue_);
  if (seat_ != nullptr) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(seat_));
  seat_keymap_.reset();  // after the seat, whose listener reaches it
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

void KwinInput::announced_keymap(Keymap keymap) {
  std::lock_guard lock(keymap_mutex_);
  keymap_ = std::make_shared<const Keymap>(std::move(keymap));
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
  auto box = outputs_->box();
  if (!box) return fail(input_failed("the compositor reports no output"));
  return *box;
}

Result<void> KwinInput::move_to(unsigned x, unsigned y, const LayoutBox& extent) {
  if (auto ok = alive(); !ok) return ok;
  const auto point = nearest_on_outputs(static_cast<double>(extent.x) + std::min(x, extent.width),
                                        static_cast<double>(extent.y) + std::min(y, extent.height),
                                        outputs_->outputs());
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
  // A closing layer's releases are taken by the one round trip that follows them.
  if (!closing_) await_taken();
  org_kde_kwin_fake_input_keyboard_key(
      fake_input_, evdev_key,
      down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  if (auto flushed = sent(); !flushed) return flushed;
  std::erase(held_keys_, evdev_key);
  if (down) held_keys_.push_back(evdev_key);
  if (!closing_) ask_taken();
  return {};
}

// One round trip per key: flooded with fake-input keys (a long text, two pages typing at once),
// KWin was seen to stop delivering keys to clients with one left pressed there. The round trip
// is asked for as the key goes out and waited for before the next key: the key delay then counts
// from the key, and KWin's answer comes during it. The answer is read by whoever reads the
// connection (its owner, between calls) into a queue of this layer's own. A compositor slow to
// answer is not a failed key.
void KwinInput::ask_taken() {
  wl_display* display = connection_->display();
  if (key_queue_ == nullptr) key_queue_ = wl_display_create_queue(display);
  if (key_queue_ == nullptr) {
    (void)connection_->sync(kKeyPace);
    return;
  }
  auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
  if (wrapper == nullptr) {
    (void)connection_->sync(kKeyPace);
    return;
  }
  wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), key_queue_);
  key_taken_ = wl_display_sync(wrapper);
  wl_proxy_wrapper_destroy(wrapper);
  if (key_taken_ == nullptr) return;
  static const wl_callback_listener listener{[](void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<KwinInput*>(data);
    wl_callback_destroy(callback);
    if (self->key_taken_ == callback) self->key_taken_ = nullptr;
  }};
  wl_callback_add_listener(key_taken_, &listener, this);
  (void)connection_->flush();
}

void KwinInput::await_taken() {
  if (key_taken_ == nullptr) return;
  wl_display* display = connection_->display();
  (void)wl_display_dispatch_queue_pending(display, key_queue_);
  if (key_taken_ == nullptr) return;
  // Not read yet: a round trip of the connection's own reads for it, and KWin answers in order.
  (void)connection_->sync(kKeyPace);
  (void)wl_display_dispatch_queue_pending(display, key_queue_);
  if (key_taken_ != nullptr) {
    wl_callback_destroy(key_taken_);  // given up on
    key_taken_ = nullptr;
  }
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
