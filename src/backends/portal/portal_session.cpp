/*
 * Opens and closes the portal session object, starts a request for consent and lets other threads
 * wait on its outcome. request() marks the status Asking under the mutex and posts begin() to the
 * bus thread; waiters sleep on changed_, so a change of state or revocation count has to notify
 * it. The request in progress, flow_, belongs to whoever has the bus and is not guarded by the
 * mutex.
 */
#include "backends/portal/portal_session.h"

#include <fmt/format.h>

#include <utility>

#include "backends/portal/portal_message.h"
#include "backends/portal/portal_session_flow.h"
#include "support/logging.h"

using logging::Level;
using portal::close_portal_session;
using portal::kCallTimeoutUs;
using portal::kLogTarget;

Result<std::shared_ptr<PortalSession>> PortalSession::open() {
  auto offer = read_portal_offer();
  if (!offer) return fail(std::move(offer).error());
  // A silent portal also reports version 0, so this test comes first to give the right reason.
  if (offer->silent) {
    return fail(fmt::format("the desktop portal did not answer within {} ms", kOfferWait.count()));
  }
  if (offer->remote_desktop_version == 0) {
    return fail(
        "the desktop portal offers no remote desktop (org.freedesktop.portal.RemoteDesktop)");
  }
  auto bus = PortalBus::open();
  if (!bus) return fail(std::move(bus).error());
  std::shared_ptr<PortalSession> session(new PortalSession());
  session->offer_ = *offer;
  session->bus_ = std::move(*bus);
  session->tokens_ = RestoreTokenStore::from_environment();
  // The handler is kept by the bus, which the session owns: a shared_ptr captured there would keep
  // the session alive through itself.
  PortalSession* self = session.get();
  session->bus_->on_lost([self] {
    self->flow_.reset();
    std::lock_guard lock(self->mutex_);
    // Only the loss of a granted session counts as a revocation, so this test has to run before
    // the state becomes Failed below.
    if (self->status_.state == Consent::Granted) {
      ++self->status_.revocations;
      if (self->revoked_) self->revoked_(self->status_.revocations);
    }
    if (self->status_.state == Consent::Granted || self->status_.state == Consent::Asking) {
      self->status_.state = Consent::Failed;
      self->status_.detail = "the session bus connection was lost";
    }
    self->session_handle_.clear();
    self->changed_.notify_all();
  });
  (void)session->bus_->run<void>(
      [](sd_bus* bus, PortalBus::Clock::time_point) -> Result<void> {
        (void)sd_bus_set_method_call_timeout(bus, kCallTimeoutUs);
        return {};
      },
      kCallWait);
  return session;
}

PortalSession::~PortalSession() {
  // The portal session is closed by the thread that owns the bus; tasks still queued after it
  // are dropped with the bus, which flushes what was sent before it closes.
  (void)bus_->run<void>(
      [this](sd_bus* bus, PortalBus::Clock::time_point) -> Result<void> {
        if (flow_) close_portal_session(bus, flow_->session_handle);
        std::string releasing;
        {
          std::lock_guard lock(mutex_);
          // The handle is taken under the lock but closed outside it; an empty one makes the close
          // do nothing.
          releasing = std::exchange(releasing_handle_, {});
        }
        close_portal_session(bus, releasing);
        flow_.reset();
        return {};
      },
      kCallWait);
  bus_.reset();
}

ConsentStatus PortalSession::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void PortalSession::request() {
  // Probed before the lock is taken, because it connects to a socket; without screen casting the
  // probe is skipped.
  bool with_sources = offer_.screen_cast_version > 0 && pipewire_present();
  {
    std::lock_guard lock(mutex_);
    if (status_.state == Consent::Granted) return;
    if (status_.state == Consent::Asking) {
      // With kStartGivenUp at 20 s, a request made 5 s after the last one leaves it pending, while
      // one made 25 s after warns and asks anew.
      if (std::chrono::steady_clock::now() - asked_at_ < kStartGivenUp) return;
      logging::emit(Level::Warn, kLogTarget,
                    "the desktop portal never answered the last request for remote control "
                    "(is PipeWire running?): asking again");
    }
    if (bus_->lost()) {
      status_.state = Consent::Failed;
      status_.detail = "the session bus connection was lost";
      changed_.notify_all();
      return;
    }
    // Set under the same lock as the checks above, so a second concurrent request() sees Asking
    // and returns.
    status_.state = Consent::Asking;
    asked_at_ = std::chrono::steady_clock::now();
    status_.detail.clear();
    status_.streams.clear();
    status_.no_pointer.clear();
    if (offer_.screen_cast_version == 0) {
      status_.no_pointer = "the desktop portal offers no screen casting";
    } else if (!with_sources) {
      status_.no_pointer = "PipeWire is not running";
    }
    changed_.notify_all();
  }
  if (offer_.screen_cast_version > 0 && !with_sources) {
    logging::emit(Level::Warn, kLogTarget,
                  "PipeWire is not running: asking the desktop portal for keyboard and buttons "
                  "only, the pointer cannot be placed (systemctl --user start pipewire)");
  }
  logging::emit(Level::Info, kLogTarget,
                "asking the desktop portal for remote control: the desktop shows a dialog");
  // If the task is not accepted, no answer will ever come, so the state leaves Asking here to wake
  // wait_answer().
  if (!bus_->post([this, with_sources](sd_bus* bus) { begin(bus, with_sources); })) {
    std::lock_guard lock(mutex_);
    status_.state = Consent::Failed;
    status_.detail = "the session bus connection is closed";
    changed_.notify_all();
  }
}

ConsentStatus PortalSession::wait_answer(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Returns at once when nothing is being asked; after a timeout the returned state is still
  // Asking.
  changed_.wait_for(lock, timeout, [&] { return status_.state != Consent::Asking; });
  return status_;
}

void PortalSession::on_revocation(std::function<void(std::uint64_t)> revoked) {
  std::lock_guard lock(mutex_);
  revoked_ = std::move(revoked);
}

std::uint64_t PortalSession::wait_revocation(std::uint64_t seen, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  // Comparing with `seen` catches a revocation that came before this call; after a stop the count
  // can still equal `seen`.
  changed_.wait(lock, stop, [&] { return status_.revocations != seen; });
  return status_.revocations;
}
