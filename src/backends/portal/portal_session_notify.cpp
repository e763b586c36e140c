// Input to the running session: the portal's Notify calls, each waited for with a deadline.
#include <fmt/format.h>

#include <cstring>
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

template <class... Args>
Result<PortalBus::Answer<void>> PortalSession::start_notify(bool release, const char* member,
                                                            const char* signature, Args... args) {
  if (bus_->on_bus_thread()) return fail("input from the bus thread");
  auto granted = granted_session(release);
  if (!granted) return fail(std::move(granted).error());
  // The task owns its copies: a caller that stopped waiting is gone when it runs.
  auto task = [this, handle = std::move(*granted), member, signature, args...](
                  sd_bus* bus, PortalBus::Clock::time_point deadline) -> Result<void> {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, c_str(portal::kService).c_str(),
                                           c_str(portal::kObject).c_str(),
                                           c_str(portal::kRemoteDesktop).c_str(), member);
    SdBusMessage call(raw);
    // The options dictionary is empty: an array of zero entries.
    if (r >= 0) r = sd_bus_message_append(call.get(), signature, handle.c_str(), 0u, args...);
    SdBusError error;
    if (r >= 0) r = sd_bus_call(bus, call.get(), micros_until(deadline), error.get(), nullptr);
    if (r < 0) {
      std::string why = fmt::format("the desktop portal refused {}: {}", member, error.text(r));
      const sd_bus_error* e = error.get();
      const portal::SessionLoss loss = portal::loss_in_error(
          e->name != nullptr ? e->name : "", e->message != nullptr ? e->message : "");
      if (loss != portal::SessionLoss::None) {
        session_lost(bus, handle,
                     loss == portal::SessionLoss::Streams
                         ? "the desktop's screen-cast streams are gone"
                         : "the desktop ended the session's keyboard and pointer");
        return fail(std::move(why));
      }
      // Said once per run of failures: a page keeps sending while the desktop is gone, and
      // each of its events is answered with an error of its own.
      if (!notify_failing_.exchange(true)) {
        logging::emit(Level::Warn, kLogTarget,
                      "input through the desktop portal fails (the desktop may have ended the "
                      "session or stopped)",
                      {{"error", logging::Display{why}}});
      }
      return fail(std::move(why));
    }
    if (notify_failing_.exchange(false)) {
      logging::emit(Level::Info, kLogTarget, "input through the desktop portal works again");
    }
    return {};
  };
  return bus_->start<void>(std::move(task), kCallWait);
}

template <class... Args>
Result<void> PortalSession::notify(bool release, const char* member, const char* signature,
                                   Args... args) {
  auto started = start_notify(release, member, signature, args...);
  if (!started) return fail(std::move(started).error());
  return started->wait();
}

// A key's answer is waited for before the next key goes out, not before its call returns: the
// key delay then counts from the moment the event went out, and the round trip (through the
// portal to the compositor and back) runs during that pause instead of ahead of it. Other
// events go out behind the key on the same connection, in order. A key the portal refused is
// the next key's error; the log says so at once.
Result<void> PortalSession::keycode(std::uint32_t evdev_key, bool down) {
  std::lock_guard lock(key_mutex_);
  Result<void> earlier;
  if (key_answer_.pending()) earlier = key_answer_.wait();
  auto sent =
      start_notify(!down, "NotifyKeyboardKeycode", "oa{sv}iu", static_cast<std::int32_t>(evdev_key),
                   static_cast<std::uint32_t>(down ? 1 : 0));
  if (!sent) return fail(std::move(sent).error());
  key_answer_ = std::move(*sent);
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
