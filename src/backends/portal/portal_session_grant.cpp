// The grant's lifecycle: how a request or a session ends, what a page is told while none runs,
// and the session kept open for the releases of what was held.
#include <fmt/format.h>

#include <utility>

#include "backends/portal/portal_message.h"
#include "backends/portal/portal_session.h"
#include "backends/portal/portal_session_flow.h"
#include "support/logging.h"

using logging::Level;
using portal::close_portal_session;
using portal::kLogTarget;

void PortalSession::finish(sd_bus* bus, Consent state, std::string detail) {
  if (flow_) close_portal_session(bus, flow_->session_handle);
  flow_.reset();
  // A grant kept is not one now.
  if ((state == Consent::Refused || state == Consent::NoInteraction) && tokens_) tokens_->forget();
  {
    std::lock_guard lock(mutex_);
    status_.state = state;
    status_.detail = detail;
    session_handle_.clear();
    changed_.notify_all();
  }
  if (state == Consent::Refused) {
    logging::emit(Level::Warn, kLogTarget,
                  "remote control was refused in the desktop portal's dialog \u2014 input stays "
                  "off until a page requests permissions again");
  } else if (state == Consent::NoInteraction) {
    logging::emit(Level::Warn, kLogTarget,
                  fmt::format("the desktop portal's dialog shared the screen without remote "
                              "interaction: turn on \"{}\" when it asks again \u2014 input "
                              "stays off until a page requests permissions again",
                              kInteractionSwitch),
                  {{"detail", logging::Display{detail}}});
  } else {
    logging::emit(Level::Warn, kLogTarget, "the desktop portal failed the remote control request",
                  {{"error", logging::Display{detail}}});
  }
}

bool PortalSession::end_granted(std::string detail) {
  std::lock_guard lock(mutex_);
  if (status_.state != Consent::Granted) return false;
  status_.state = Consent::Closed;
  status_.detail = std::move(detail);
  ++status_.revocations;
  session_handle_.clear();
  if (revoked_) revoked_(status_.revocations);
  changed_.notify_all();
  return true;
}

void PortalSession::session_closed(const std::string& handle) {
  // A Closed that follows a refusal, or a session already ended and replaced, is not this one's.
  if (!flow_ || flow_->session_handle != handle) return;
  if (!end_granted("remote control was stopped on the desktop")) {
    flow_->session_handle.clear();  // closed already: nothing to close
    return finish(nullptr, Consent::Failed,
                  "the desktop portal closed the session before it started");
  }
  flow_.reset();
  logging::emit(Level::Warn, kLogTarget,
                "remote control was stopped on the desktop \u2014 held keys and buttons are "
                "released; a page's permission request asks again");
}

void PortalSession::session_lost(sd_bus* bus, const std::string& handle, std::string detail) {
  if (!flow_ || flow_->session_handle != handle) return;
  std::uint64_t revocation = 0;
  {
    std::lock_guard lock(mutex_);
    if (status_.state != Consent::Granted || session_handle_ != handle) return;
    status_.state = Consent::Closed;
    status_.detail = detail;
    revocation = ++status_.revocations;
    session_handle_.clear();
    // Mutter keeps the session's devices, and a button they hold stays down: the releases go
    // out through them before the session is closed.
    close_portal_session(bus, std::exchange(releasing_handle_, handle));
    releasing_for_ = revocation;
    if (revoked_) revoked_(revocation);
    changed_.notify_all();
  }
  flow_.reset();
  logging::emit(Level::Warn, kLogTarget,
                "remote control ended: " + detail +
                    " \u2014 held keys and buttons are released; a page's permission request "
                    "asks again");
  if (!releaser_.load(std::memory_order_acquire)) return released(revocation);
  bus_->post_after(kReleaseWait, [this, revocation](sd_bus*) { released(revocation); });
}

void PortalSession::released(std::uint64_t revocation) {
  const auto close = [this, revocation](sd_bus* bus) {
    std::string handle;
    {
      std::lock_guard lock(mutex_);
      if (releasing_for_ != revocation) return;
      handle = std::exchange(releasing_handle_, {});
    }
    close_portal_session(bus, handle);
  };
  // Queued behind the releases the caller sent: the session closes after they went out.
  (void)bus_->post(close);
}

void PortalSession::portal_vanished() {
  if (!flow_) return;
  // The session died with the service that held it; there is nothing left to close.
  flow_->session_handle.clear();
  if (!end_granted("the desktop portal stopped")) {
    return finish(nullptr, Consent::Failed, "the desktop portal stopped during the request");
  }
  flow_.reset();
  logging::emit(Level::Warn, kLogTarget,
                "the desktop portal stopped \u2014 input is off; a page's permission request "
                "asks again");
}

namespace {

std::string not_granted(const ConsentStatus& status) {
  switch (status.state) {
    case Consent::NotAsked:
      return "the desktop portal has not been asked for remote control yet; a page's permission "
             "request asks (a dialog appears)";
    case Consent::Asking:
      return "the desktop portal's dialog has not been answered yet";
    case Consent::Refused:
      return "remote control was refused in the desktop portal's dialog; a page's permission "
             "request asks again";
    case Consent::NoInteraction:
      return status.detail + "; a page's permission request asks again";
    case Consent::Closed:
      return status.detail + "; a page's permission request asks again";
    case Consent::Failed:
      return "the desktop portal failed: " + status.detail;
    case Consent::Granted:
      break;
  }
  return "remote control is granted";
}

}  // namespace

Result<void> PortalSession::granted() const {
  std::lock_guard lock(mutex_);
  if (status_.state != Consent::Granted) return fail(not_granted(status_));
  return {};
}

Result<std::string> PortalSession::granted_session(bool release) {
  std::lock_guard lock(mutex_);
  if (status_.state != Consent::Granted) {
    if (release && !releasing_handle_.empty()) return releasing_handle_;
    return fail(not_granted(status_));
  }
  return session_handle_;
}

std::chrono::steady_clock::time_point PortalSession::devices_settle_until() const {
  std::lock_guard lock(mutex_);
  return usable_from_;
}
