#pragma once
// The desktop portal's remote-desktop session, with the user's consent as its state. Asking runs
// CreateSession, SelectDevices, ScreenCast SelectSources and Start, each answered by a Response
// signal; Start is where the desktop shows its dialog. A grant is what Start answers: the
// keyboard and pointer among its `devices` (GNOME's dialog can share the screen alone, with its
// "Allow remote interaction" switch off). Input then goes to the portal's Notify calls while the
// session lasts; the user stopping it (the session's Closed signal), or its screen-cast streams
// vanishing (mutter drops them when the monitors change, and may say nothing), takes the grant
// back, and the next request asks again. No call to the portal waits without a deadline.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "backends/portal/portal_bus.h"
#include "backends/portal/portal_offer.h"
#include "backends/portal/restore_token_store.h"
#include "backends/portal/stream_layout.h"
#include "support/error.h"

enum class Consent : std::uint8_t {
  NotAsked,       // no session yet: a dialog will ask
  Asking,         // the calls are under way or the dialog is open
  Granted,        // the session runs
  Refused,        // the user said no to the last request
  NoInteraction,  // the dialog shared the screen without keyboard and pointer
  Closed,         // the user (or the desktop) ended a granted session, or its streams vanished
  Failed,         // the portal failed the last request
};

struct ConsentStatus {
  Consent state = Consent::NotAsked;
  /// Why it was refused, closed or failed, as the log says it.
  std::string detail{};
  /// The monitors absolute motion reaches; empty without screen casting.
  std::vector<PortalStream> streams{};
  /// Why the session has no stream (PipeWire missing, screen casting refused); empty when it has.
  std::string no_pointer{};
  /// Counts the granted sessions that ended: a holder of input releases it when this grows.
  std::uint64_t revocations = 0;
};

/// The dialog's switch that GNOME leaves off in every new dialog, as the user reads it.
inline constexpr std::string_view kInteractionSwitch = "Allow remote interaction";

/// Thread-safe. The bus thread runs the requests and the signal handlers; input calls are made on
/// their caller's thread with the bus borrowed, and block it until the portal answered (a key,
/// until the next key).
class PortalSession : public std::enable_shared_from_this<PortalSession> {
 public:
  /// Connects to the session bus and reads what the portal offers; asks nothing yet.
  static Result<std::shared_ptr<PortalSession>> open();
  /// Closes the portal session, if one runs, and the bus.
  ~PortalSession();
  PortalSession(const PortalSession&) = delete;
  PortalSession& operator=(const PortalSession&) = delete;

  [[nodiscard]] const PortalOffer& offer() const noexcept { return offer_; }
  /// True once the session bus connection broke: this object can never be granted again.
  [[nodiscard]] bool bus_lost() const noexcept { return bus_->lost(); }
  [[nodiscard]] ConsentStatus status() const;
  /// Fails, saying why and what to do, unless a session runs.
  Result<void> granted() const;
  /// Asks for a session unless one runs or is being asked for; never waits for the answer.
  void request();
  /// Waits, at most `timeout`, while a request is under way; returns the status then.
  ConsentStatus wait_answer(std::chrono::milliseconds timeout) const;
  /// Waits until a granted session has ended since `seen` revocations, or until `stop`. Returns
  /// the revocation count then.
  std::uint64_t wait_revocation(std::uint64_t seen, std::stop_token stop) const;
  /// Runs `revoked` with the revocation count each time a granted session ends, on the thread
  /// that saw it end (the bus thread), with the session's lock held: it must only hand the
  /// release on. An empty function stops the calls; once this returns, none runs.
  void on_revocation(std::function<void(std::uint64_t revocation)> revoked);
  /// Whether something releases held input when a grant ends (the injector's watcher). A session
  /// whose streams vanished keeps its devices until then: mutter may keep a button down.
  void set_releaser(bool present) { releaser_.store(present, std::memory_order_release); }
  /// Says that what was held when the grant ended at `revocation` has been released: a session
  /// kept open for that is closed now.
  void released(std::uint64_t revocation);

  /// Input to the running session. Fails without reaching the portal when no session runs.
  /// A key returns once it is on its way; its answer is waited for by the next key, which fails
  /// with it if the portal refused it.
  Result<void> keycode(std::uint32_t evdev_key, bool down);
  Result<void> button(std::uint32_t code, bool down);
  /// Discrete wheel steps; positive is down or right.
  Result<void> axis(bool horizontal, int steps);
  Result<void> motion(const StreamPoint& point);
  /// A round trip to the portal: it has handled everything sent before.
  Result<void> ping(std::chrono::milliseconds timeout);

  /// Until when the compositor may still be adding the latest grant's devices to its seat (see
  /// started()): events that reach it before then may be lost. In the past once that bound,
  /// kStartSettle after the grant, is over.
  [[nodiscard]] std::chrono::steady_clock::time_point devices_settle_until() const;
  /// The longest the compositor is given to add a grant's devices to its seat.
  static constexpr std::chrono::milliseconds kStartSettle{300};
  /// How long one input call waits for the portal.
  static constexpr std::chrono::milliseconds kCallWait{5000};
  /// How long the requests before Start (no dialog) wait for their Response.
  static constexpr std::chrono::milliseconds kStepWait{10000};
  /// A Start unanswered for this long (the portal's dialog never came, as without PipeWire) is
  /// asked anew by the next request instead of being waited on again.
  static constexpr std::chrono::milliseconds kStartGivenUp{20000};
  /// How long a session whose streams vanished stays open for the releases of what was held.
  static constexpr std::chrono::milliseconds kReleaseWait{3000};

 private:
  struct Flow;
  PortalSession() = default;

  using Builder = std::function<Result<void>(sd_bus_message*)>;
  using Next = std::function<void(sd_bus*, sd_bus_message*)>;

  /// On the bus thread: the steps of a request.
  void begin(sd_bus* bus, bool with_sources);
  /// Subscribes to the Response of a request made with `token`, then calls `member` with the
  /// arguments `build` appends; a successful Response goes on to `on_success` with its results.
  void send_request(sd_bus* bus, std::string_view interface, const char* member,
                    const std::string& token, const Builder& build, Next on_success);
  void on_response(sd_bus* bus, sd_bus_message* m, const std::string& path, const Next& on_success);
  /// The Response of the request at `path` did not come in time.
  void response_overdue(sd_bus* bus, const std::string& path);
  void select_devices(sd_bus* bus);
  void select_sources(sd_bus* bus);
  void start(sd_bus* bus);
  void started(sd_bus* bus, sd_bus_message* results);
  /// Makes the compositor create the session's keyboard and pointer (see its definition).
  void wake_devices(sd_bus* bus, const std::string& handle);
  /// Ends the request or session: `state` with `detail`, the portal session closed.
  void finish(sd_bus* bus, Consent state, std::string detail);
  void session_closed(const std::string& handle);
  void portal_vanished();
  /// The granted session lost its streams or devices while the portal kept it: ended as Closed
  /// ends it, but left open until what pages hold is released through it.
  void session_lost(sd_bus* bus, const std::string& handle, std::string detail);
  /// Marks a granted session ended (one more revocation); false when none was granted.
  bool end_granted(std::string detail);
  /// Sends `member`(o session, a{sv} {}, args...) and waits for the reply. A release
  /// (`release`) still goes out on a session kept open for releases.
  template <class... Args>
  Result<void> notify(bool release, const char* member, const char* signature, Args... args);
  /// What a Notify call's reply (`r` < 0 with error `e` and its `text` when refused) means for
  /// the session: a refusal that says the session lost its streams or devices ends the grant.
  /// With the bus (a task, a handler or a borrower).
  Result<void> notify_outcome(sd_bus* bus, const std::string& handle, const char* member, int r,
                              const sd_bus_error* e, const std::string& text);
  /// What a key sent without waiting needs when its answer comes, on the bus thread.
  struct KeyReply {
    PortalSession* session;
    std::string handle;
    std::promise<Result<void>> answered;
  };
  static int key_answered(sd_bus_message* m, void* data, sd_bus_error* unused);
  /// The session handle to send on.
  Result<std::string> granted_session(bool release);

  std::shared_ptr<PortalBus> bus_;
  PortalOffer offer_;
  std::optional<RestoreTokenStore> tokens_;

  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  ConsentStatus status_;
  std::string session_handle_;       // the portal session asked for or running; empty when none
  std::string releasing_handle_;     // a lost session kept open for releases; empty when none
  std::uint64_t releasing_for_ = 0;  // the revocation it was kept for
  std::function<void(std::uint64_t)> revoked_;  // under mutex_
  std::chrono::steady_clock::time_point asked_at_{};
  std::chrono::steady_clock::time_point usable_from_{};
  std::atomic<bool> releaser_{false};
  // Whether the last Notify call failed (its WARN is said once per run of failures).
  std::atomic<bool> notify_failing_{false};
  // The answer of the last key sent, which the next key waits for.
  std::mutex key_mutex_;
  PortalBus::Answer<void> key_answer_;
  // With the bus only (its thread, or an input call that borrowed it): the request in progress.
  std::unique_ptr<Flow> flow_;
};
