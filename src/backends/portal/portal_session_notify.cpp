// Input to the running session: the portal's Notify calls, each answered within a deadline.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "backends/portal/portal_message.h"
#include "backends/portal/portal_request.h"
#include "backends/portal/portal_session.h"
#include "backends/portal/portal_session_flow.h"
#include "support/logging.h"

using logging::Level;
using portal::c_str;
using portal::kLogTarget;
using portal::micros_until;

namespace {

Result<SdBusMessage> notify_call(sd_bus* bus, const char* member) {
  sd_bus_message* raw = nullptr;
  const int r = sd_bus_message_new_method_call(bus, &raw, c_str(portal::kService).c_str(),
                                               c_str(portal::kObject).c_str(),
                                               c_str(portal::kRemoteDesktop).c_str(), member);
  SdBusMessage call(raw);
  if (r < 0) return fail(fmt::format("cannot build {}: {}", member, std::strerror(-r)));
  return call;
}

// "name: message" of an error reply.
std::string error_text(const sd_bus_error* e) {
  std::string text = e->name != nullptr ? e->name : "";
  if (e->message != nullptr) text += (text.empty() ? "" : ": ") + std::string(e->message);
  return text;
}

}  // namespace

Result<void> PortalSession::notify_outcome(sd_bus* bus, const std::string& handle,
                                           const char* member, int r, const sd_bus_error* e,
                                           const std::string& text) {
  if (r >= 0) {
    if (notify_failing_.exchange(false)) {
      logging::emit(Level::Info, kLogTarget, "input through the desktop portal works again");
    }
    return {};
  }
  std::string why = fmt::format("the desktop portal refused {}: {}", member, text);
  const portal::SessionLoss loss =
      e == nullptr ? portal::SessionLoss::None
                   : portal::loss_in_error(e->name != nullptr ? e->name : "",
                                           e->message != nullptr ? e->message : "");
  if (loss != portal::SessionLoss::None) {
    session_lost(bus, handle,
                 loss == portal::SessionLoss::Streams
                     ? "the desktop's screen-cast streams are gone"
                     : "the desktop ended the session's keyboard and pointer");
    return fail(std::move(why));
  }
  // Said once per run of failures: a page keeps sending while the desktop is gone, and each of
  // its events is answered with an error of its own.
  if (!notify_failing_.exchange(true)) {
    logging::emit(Level::Warn, kLogTarget,
                  "input through the desktop portal fails (the desktop may have ended the "
                  "session or stopped)",
                  {{"error", logging::Display{why}}});
  }
  return fail(std::move(why));
}

int PortalSession::key_answered(sd_bus_message* m, void* data, sd_bus_error* /*unused*/) {
  auto* key = static_cast<KeyReply*>(data);
  const sd_bus_error* e = sd_bus_message_get_error(m);
  int r = 0;
  std::string text;
  if (e != nullptr) {
    const int error_number = sd_bus_message_get_errno(m);
    r = error_number > 0 ? -error_number : -EIO;
    text = error_text(e);
  }
  key->answered.set_value(key->session->notify_outcome(sd_bus_message_get_bus(m), key->handle,
                                                       "NotifyKeyboardKeycode", r, e, text));
  return 0;
}

// Made on the caller's thread with the bus borrowed: a pointer move is one write and one read
// there, not a hand-over to the bus thread and one back.
template <class... Args>
Result<void> PortalSession::notify(bool release, const char* member, const char* signature,
                                   Args... args) {
  if (bus_->on_bus_thread()) return fail("input from the bus thread");
  auto granted = granted_session(release);
  if (!granted) return fail(std::move(granted).error());
  const std::string& handle = *granted;
  const auto deadline = PortalBus::Clock::now() + kCallWait;
  return bus_->borrow(
      [&](sd_bus* bus) -> Result<void> {
        auto call = notify_call(bus, member);
        if (!call) return fail(std::move(call).error());
        // The options dictionary is empty: an array of zero entries.
        int r = sd_bus_message_append(call->get(), signature, handle.c_str(), 0u, args...);
        SdBusError error;
        if (r >= 0) r = sd_bus_call(bus, call->get(), micros_until(deadline), error.get(), nullptr);
        return notify_outcome(bus, handle, member, r, error.get(), error.text(r));
      },
      kCallWait, true);
}

// A key's answer is waited for before the next key goes out, not before its call returns: the
// key delay then counts from the moment the event went out, and the round trip (through the
// portal to the compositor and back) runs during that pause instead of ahead of it. Other
// events go out behind the key on the same connection, in order. A key the portal refused is
// the next key's error; the log says so at once.
Result<void> PortalSession::keycode(std::uint32_t evdev_key, bool down) {
  if (bus_->on_bus_thread()) return fail("input from the bus thread");
  std::lock_guard lock(key_mutex_);
  Result<void> earlier;
  if (key_answer_.pending()) earlier = key_answer_.wait();
  auto granted = granted_session(!down);
  if (!granted) return fail(std::move(granted).error());
  const auto deadline = PortalBus::Clock::now() + kCallWait;
  constexpr const char* kMember = "NotifyKeyboardKeycode";
  auto reply = std::make_unique<KeyReply>(KeyReply{this, *granted, {}});
  auto answered = reply->answered.get_future();
  auto sent = bus_->borrow(
      [&](sd_bus* bus) -> Result<void> {
        auto call = notify_call(bus, kMember);
        if (!call) return fail(std::move(call).error());
        int r = sd_bus_message_append(call->get(), "oa{sv}iu", reply->handle.c_str(), 0u,
                                      static_cast<std::int32_t>(evdev_key),
                                      static_cast<std::uint32_t>(down ? 1 : 0));
        sd_bus_slot* slot = nullptr;
        if (r >= 0) {
          r = sd_bus_call_async(bus, &slot, call->get(), &PortalSession::key_answered, reply.get(),
                                micros_until(deadline));
        }
        if (r < 0) {
          return fail(fmt::format("the desktop portal refused {}: {}", kMember, std::strerror(-r)));
        }
        // The slot, left to the bus, owns what the answer needs and frees it with itself.
        (void)sd_bus_slot_set_destroy_callback(
            slot, [](void* data) { delete static_cast<KeyReply*>(data); });
        (void)reply.release();
        (void)sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
        return {};
      },
      kCallWait, false);
  if (!sent) return fail(std::move(sent).error());
  key_answer_ = PortalBus::awaiting(std::move(answered), kCallWait);
  return earlier;
}

Result<void> PortalSession::button(std::uint32_t code, bool down) {
  return notify(!down, "NotifyPointerButton", "oa{sv}iu", static_cast<std::int32_t>(code),
                static_cast<std::uint32_t>(down ? 1 : 0));
}

Result<void> PortalSession::axis(bool horizontal, int steps) {
  return notify(false, "NotifyPointerAxisDiscrete", "oa{sv}ui",
                static_cast<std::uint32_t>(horizontal), static_cast<std::int32_t>(steps));
}

Result<void> PortalSession::motion(const StreamPoint& point) {
  return notify(false, "NotifyPointerMotionAbsolute", "oa{sv}udd", point.node, point.x, point.y);
}

Result<void> PortalSession::ping(std::chrono::milliseconds timeout) {
  if (bus_->on_bus_thread()) return fail("a round trip from the bus thread");
  return bus_->run<void>(
      [](sd_bus* bus, PortalBus::Clock::time_point deadline) -> Result<void> {
        sd_bus_message* raw = nullptr;
        int r = sd_bus_message_new_method_call(bus, &raw, c_str(portal::kService).c_str(),
                                               c_str(portal::kObject).c_str(),
                                               "org.freedesktop.DBus.Peer", "Ping");
        if (r < 0)
          return fail(fmt::format("cannot ping the desktop portal: {}", std::strerror(-r)));
        SdBusMessage call(raw);
        SdBusError error;
        r = sd_bus_call(bus, raw, micros_until(deadline), error.get(), nullptr);
        if (r < 0) return fail(fmt::format("the desktop portal did not answer: {}", error.text(r)));
        return {};
      },
      timeout);
}
