#include "backends/portal/portal_backend.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "backends/portal/portal_input.h"
#include "backends/portal/portal_session.h"
#include "injector/core_injector.h"
#include "injector/no_clipboard.h"
#include "support/logging.h"
#include "wayland/wayland_device.h"

using logging::Level;

namespace {

constexpr std::string_view kTarget = "quorvane_rc_stub::portal";
constexpr std::chrono::seconds kSilentMemo{10};

struct SharedSession {
  std::mutex mutex;
  std::shared_ptr<PortalSession> session;
};

SharedSession& shared() {
  static SharedSession instance;
  return instance;
}

// The process's portal session, as it is; null before the first open or request.
std::shared_ptr<PortalSession> existing_session() {
  std::lock_guard lock(shared().mutex);
  return shared().session;
}

// The process's portal session, connected now when there is none or its bus broke.
Result<std::shared_ptr<PortalSession>> session_for_use() {
  std::lock_guard lock(shared().mutex);
  if (shared().session && !shared().session->bus_lost()) return shared().session;
  auto opened = PortalSession::open();
  if (!opened) return fail(std::move(opened).error());
  shared().session = *opened;
  return shared().session;
}

/// The core over the portal's input; releases what pages hold when the user takes the grant
/// back, so that a later grant starts with nothing held.
class PortalInjector final : public CoreInjector {
 public:
  /// `connection`, when there is one, is the one `input` reads the seat's keymap on.
  PortalInjector(std::shared_ptr<PortalSession> session,
                 std::shared_ptr<WaylandConnection> connection, std::unique_ptr<VirtualInput> input,
                 std::unique_ptr<ClipboardLayer> clipboard, KeyMode mode)
      : CoreInjector(
            std::make_unique<WaylandDevice>(std::move(input), mode, KeymapOwner::Compositor),
            clipboard ? std::move(clipboard)
                      : std::make_unique<NoClipboard>(
                            "no clipboard on this Wayland session (the X11 clipboard needs "
                            "DISPLAY)")) {
    logging::emit(Level::Info, kTarget,
                  "PortalInjector ready \u2014 real OS input injection through the desktop "
                  "portal once remote control is granted (Wayland)");
    session_ = session;
    connection_ = std::move(connection);
    session->set_releaser(true);
    // The release is the desktop loop's, which owns what is held: the bus thread that sees the
    // grant end cannot wait for input calls, which may themselves wait for the bus. The session
    // is told once it is done. With no loop to run it nothing is held, and the session closes
    // after its wait for a release.
    std::weak_ptr<PortalSession> watched = session;
    session->on_revocation([this, watched](std::uint64_t revocation) {
      (void)post_to_owner([this, watched, revocation] {
        (void)release_all();
        if (auto alive = watched.lock()) alive->released(revocation);
      });
    });
  }
  void set_owner(InjectorOwner* owner) override {
    CoreInjector::set_owner(owner);
    if (connection_) connection_->adopt(owner);
  }
  ~PortalInjector() override {
    session_->on_revocation({});
    session_->set_releaser(false);
  }

 private:
  std::shared_ptr<PortalSession> session_;
  std::shared_ptr<WaylandConnection> connection_;
};

std::string desktop_name(const ProbeEnvironment& environment) {
  if (!environment.xdg_current_desktop) return {};
  const std::string_view desktops = *environment.xdg_current_desktop;
  return std::string(desktops.substr(0, desktops.find(':')));
}

std::string consent_hint(const std::string& desktop, const ConsentStatus& status, bool pipewire) {
  std::string hint = (desktop.empty() ? std::string("This desktop") : desktop) +
                     " takes input through the desktop portal's remote desktop "
                     "(org.freedesktop.portal.RemoteDesktop), which needs your consent: a dialog "
                     "asks you to allow remote control when quorvane-rc-stub starts, or when a "
                     "page requests permissions. Allow it there, with \"" +
                     std::string(kInteractionSwitch) + "\" turned on.";
  switch (status.state) {
    case Consent::Asking:
      hint += " The dialog is open now.";
      break;
    case Consent::Refused:
      hint += " It was refused last time.";
      break;
    case Consent::NoInteraction:
      hint += " Last time the screen was shared with \"" + std::string(kInteractionSwitch) +
              "\" off, which gives no keyboard or pointer.";
      break;
    case Consent::Closed:
      hint += " Last time: " + status.detail + ".";
      break;
    case Consent::Failed:
      hint += " The last request failed: " + status.detail + ".";
      break;
    default:
      break;
  }
  if (!pipewire) {
    hint +=
        " PipeWire is not running, so the pointer cannot be placed (keys and buttons work): "
        "start it (systemctl --user start pipewire).";
  }
  return hint;
}

BackendProbe probe_portal(const ProbeEnvironment& environment, KeyMode asked) {
  BackendProbe probe{.keys = asked};
  if (!is_wayland_session(environment.xdg_session_type)) return probe;
  probe.compositor = desktop_name(environment);
  ConsentStatus status;
  if (auto session = existing_session(); session && !session->bus_lost()) {
    status = session->status();
  } else {
    // A portal found silent is not asked again for a while: start-up probes several times
    // before it listens, and each would wait out the same silence. Said once per silence.
    using Clock = std::chrono::steady_clock;
    static std::atomic<Clock::rep> silent_until{0};
    static std::atomic<bool> said{false};
    static constexpr std::string_view kSilent = "the desktop portal did not answer";
    if (Clock::now().time_since_epoch().count() < silent_until.load()) {
      probe.unreachable = kSilent;
      return probe;
    }
    auto offer = read_portal_offer();
    if (!offer) {
      probe.unreachable = offer.error().message;  // no session bus: no portal to wait for
      return probe;
    }
    if (offer->silent) {
      silent_until.store((Clock::now() + kSilentMemo).time_since_epoch().count());
      if (!said.exchange(true)) {
        logging::emit(
            Level::Warn, kTarget, "the desktop portal does not answer: input through it is off",
            {{"error",
              logging::Display{fmt::format("no answer within {} ms", kOfferWait.count())}}});
      }
      probe.unreachable = kSilent;
      return probe;
    }
    said.store(false);
    if (offer->remote_desktop_version == 0) return probe;
  }
  probe.applies = true;
  if (status.state == Consent::Granted) {
    probe.input = true;
    return probe;
  }
  probe.needs_consent = true;
  const bool pipewire = pipewire_present();
  if (!pipewire) probe.missing.emplace_back("PipeWire");
  probe.hint = consent_hint(probe.compositor, status, pipewire);
  return probe;
}

Result<std::shared_ptr<Injector>> open_portal(const BackendOpenRequest& request) {
  auto session = session_for_use();
  if (!session) return fail(std::move(session).error());
  // The compositor's keymap is read from its seat; without a Wayland connection keys are read
  // in xkbcommon's default keymap.
  std::shared_ptr<WaylandConnection> connection;
  if (auto opened = WaylandConnection::open(); opened) {
    connection = std::move(*opened);
  } else {
    logging::emit(Level::Warn, kTarget,
                  "cannot read the compositor's keymap: keys are read in xkbcommon's default",
                  {{"error", logging::Display{opened.error().message}}});
  }
  auto input = PortalInput::open(*session, connection);
  if (!input) return fail(std::move(input).error().context("failed to initialise portal_input"));
  std::unique_ptr<ClipboardLayer> clipboard;
  if (request.fallback_clipboard) {
    auto opened = request.fallback_clipboard();
    if (opened) {
      clipboard = std::move(*opened);
    } else {
      logging::emit(Level::Warn, kTarget, "no clipboard: the X11 clipboard cannot be opened",
                    {{"error", logging::Display{opened.error().message}}});
    }
  }
  return std::shared_ptr<Injector>(std::make_shared<PortalInjector>(
      *session, std::move(connection), std::move(*input), std::move(clipboard), request.keys));
}

void request_portal_consent(std::chrono::milliseconds wait) {
  auto session = session_for_use();
  if (!session) {
    logging::emit(Level::Warn, kTarget, "cannot ask the desktop portal for remote control",
                  {{"error", logging::Display{session.error().message}}});
    return;
  }
  (*session)->request();
  (void)(*session)->wait_answer(wait);
}

}  // namespace

Backend portal_backend() {
  return Backend{.name = "portal",
                 .session = BackendSession::Wayland,
                 .probe = probe_portal,
                 .open = open_portal,
                 .request_consent = request_portal_consent};
}
