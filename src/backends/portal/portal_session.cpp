#include "backends/portal/portal_session.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "backends/portal/portal_request.h"
#include "support/logging.h"
#include "support/unique_fd.h"

using logging::Level;

namespace {

constexpr std::string_view kTarget = "quorvane_rc_stub::portal";
// Method calls answer at once (a dialog answers later, through Response): a portal that takes
// longer than this is stuck, and a key must not wait on it longer.
constexpr std::uint64_t kCallTimeoutUs = 5'000'000;
// Mutter's monitor configuration: any change of it ends the monitors' screen-cast streams.
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";

std::string c_str(std::string_view text) { return std::string(text); }

std::uint64_t micros_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 1000));
}

// Sent without waiting for the answer: a portal that stopped answering must not hold the bus
// thread, and nothing is done differently when the call fails.
void send_no_reply(sd_bus* bus, const std::string& path, std::string_view interface,
                   const char* member, const char* signature, auto... args) {
  (void)sd_bus_call_method_async(bus, nullptr, c_str(portal::kService).c_str(), path.c_str(),
                                 c_str(interface).c_str(), member, nullptr, nullptr, signature,
                                 args...);
}

void close_portal_session(sd_bus* bus, const std::string& handle) {
  if (bus == nullptr || handle.empty()) return;
  send_no_reply(bus, handle, portal::kSession, "Close", "");
}

Result<void> append_options(sd_bus_message* m, const portal::Options& options) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  for (const auto& [key, value] : options) {
    if (r < 0) break;
    r = sd_bus_message_open_container(m, 'e', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", key.c_str());
    if (r >= 0) {
      if (const auto* u = std::get_if<std::uint32_t>(&value)) {
        r = sd_bus_message_append(m, "v", "u", *u);
      } else if (const auto* b = std::get_if<bool>(&value)) {
        r = sd_bus_message_append(m, "v", "b", static_cast<int>(*b));
      } else {
        r = sd_bus_message_append(m, "v", "s", std::get<std::string>(value).c_str());
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
  }
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r < 0) return fail(fmt::format("cannot build the options: {}", std::strerror(-r)));
  return {};
}

// Calls `each(key)` for every entry of the a{sv} the message is at, positioned at the entry's
// variant; `each` returns true when it read the variant, else it is skipped.
Result<void> read_dict(sd_bus_message* m, const std::function<bool(std::string_view)>& each) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return fail(fmt::format("the results are not a dictionary: {}", std::strerror(-r)));
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0) return fail("a result without a name");
    if (!each(key) && sd_bus_message_skip(m, "v") < 0) return fail("an unreadable result");
    if (sd_bus_message_exit_container(m) < 0) return fail("an unreadable result");
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return fail("unreadable results");
  return {};
}

// A string (or object path) variant; nullopt, with nothing read, for any other type.
std::optional<std::string> read_string_variant(sd_bus_message* m) {
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, nullptr, &contents) < 0 || contents == nullptr) return {};
  const std::string_view type(contents);
  if (type != "s" && type != "o") return {};
  const char* text = nullptr;
  if (sd_bus_message_enter_container(m, 'v', contents) < 0) return {};
  const bool read = sd_bus_message_read_basic(m, type[0], &text) >= 0 && text != nullptr;
  (void)sd_bus_message_exit_container(m);
  if (!read) return {};
  return std::string(text);
}

// A "(ii)" variant.
std::optional<std::pair<int, int>> read_pair_variant(sd_bus_message* m) {
  int a = 0;
  int b = 0;
  if (sd_bus_message_enter_container(m, 'v', "(ii)") < 0) return {};
  const bool read = sd_bus_message_read(m, "(ii)", &a, &b) >= 0;
  (void)sd_bus_message_exit_container(m);
  if (!read) return {};
  return std::pair{a, b};
}

// Start's "streams": a(ua{sv}), each with "position" and "size" in logical pixels.
bool read_streams(sd_bus_message* m, std::vector<PortalStream>& out) {
  if (sd_bus_message_enter_container(m, 'v', "a(ua{sv})") < 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") < 0) return false;
  while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
    PortalStream stream;
    if (sd_bus_message_read(m, "u", &stream.node) < 0) return false;
    bool sized = false;
    auto read = read_dict(m, [&](std::string_view key) {
      if (key != "position" && key != "size") return false;
      auto pair = read_pair_variant(m);
      if (!pair) return false;
      if (key == "position") {
        stream.x = pair->first;
        stream.y = pair->second;
      } else if (pair->first > 0 && pair->second > 0) {
        stream.width = static_cast<unsigned>(pair->first);
        stream.height = static_cast<unsigned>(pair->second);
        sized = true;
      }
      return true;
    });
    if (!read) return false;
    if (sized) out.push_back(stream);
    if (sd_bus_message_exit_container(m) < 0) return false;
  }
  (void)sd_bus_message_exit_container(m);
  (void)sd_bus_message_exit_container(m);
  return true;
}

std::string_view step_name(int step) {
  constexpr std::string_view names[] = {"CreateSession", "SelectDevices", "SelectSources", "Start"};
  return names[step];
}

}  // namespace

Result<PortalOffer> read_portal_offer() {
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_user(&raw); r < 0) {
    return fail(fmt::format("cannot connect to the session bus: {}", std::strerror(-r)));
  }
  SdBus bus(raw);
  // One budget for both reads: the probe runs at start-up before the stub listens, and again at
  // every permission request.
  const auto deadline = std::chrono::steady_clock::now() + kOfferWait;
  PortalOffer offer;
  bool timed_out = false;
  const auto version = [&](std::string_view interface) -> std::uint32_t {
    (void)sd_bus_set_method_call_timeout(raw, micros_until(deadline));
    SdBusError error;
    std::uint32_t v = 0;
    const int r = sd_bus_get_property_trivial(
        raw, c_str(portal::kService).c_str(), c_str(portal::kObject).c_str(),
        c_str(interface).c_str(), "version", error.get(), 'u', &v);
    if (r == -ETIMEDOUT) timed_out = true;
    return r < 0 ? 0 : v;
  };
  offer.remote_desktop_version = version(portal::kRemoteDesktop);
  if (offer.remote_desktop_version > 0) offer.screen_cast_version = version(portal::kScreenCast);
  if (timed_out) {
    offer = PortalOffer{};
    offer.silent = true;
  }
  return offer;
}

bool pipewire_present() {
  std::filesystem::path socket;
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  const std::string name = remote != nullptr && remote[0] != '\0' ? remote : "pipewire-0";
  if (name.starts_with('/')) {
    socket = name;
  } else {
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (dir == nullptr || dir[0] == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
    if (dir == nullptr || dir[0] == '\0') return false;
    socket = std::filesystem::path(dir) / name;
  }
  // A socket left behind by a PipeWire that died is still a socket: only a daemon that takes the
  // connection is there. Without one the portal's Start with screen casting never answers.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
         errno == EAGAIN || errno == EINPROGRESS;
}

// The request in progress, and then the running session's subscriptions. Bus thread only.
struct PortalSession::Flow {
  bool with_sources = true;
  bool retried = false;  // a Start without screen casting after one with it failed
  int step = 0;          // index into step_name
  std::string request_path;
  std::string session_handle;
  SdBusSlot response;     // the Response of the request in progress
  SdBusSlot closed;       // the session's Closed
  SdBusSlot vanished;     // the portal's name losing its owner: no Closed can come then
  SdBusSlot monitors;     // mutter's monitors changing: the streams are gone then
  bool restored = false;  // SelectDevices carried a kept grant's token
};

namespace {

// The signal handlers only hand the message over: slots may then be dropped by the step they
// lead to, which sd-bus does not allow from inside the dispatch of their own match.
struct Handoff {
  PortalBus* bus;
  std::function<void(sd_bus*, sd_bus_message*)> handle;
};

}  // namespace

Result<std::shared_ptr<PortalSession>> PortalSession::open() {
  auto offer = read_portal_offer();
  if (!offer) return fail(std::move(offer).error());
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
  PortalSession* self = session.get();
  session->bus_->on_lost([self] {
    self->flow_.reset();
    std::lock_guard lock(self->mutex_);
    if (self->status_.state == Consent::Granted) ++self->status_.revocations;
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
  bool with_sources = offer_.screen_cast_version > 0 && pipewire_present();
  {
    std::lock_guard lock(mutex_);
    if (status_.state == Consent::Granted) return;
    if (status_.state == Consent::Asking) {
      if (std::chrono::steady_clock::now() - asked_at_ < kStartGivenUp) return;
      logging::emit(Level::Warn, kTarget,
                    "the desktop portal never answered the last request for remote control "
                    "(is PipeWire running?): asking again");
    }
    if (bus_->lost()) {
      status_.state = Consent::Failed;
      status_.detail = "the session bus connection was lost";
      changed_.notify_all();
      return;
    }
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
    logging::emit(Level::Warn, kTarget,
                  "PipeWire is not running: asking the desktop portal for keyboard and buttons "
                  "only, the pointer cannot be placed (systemctl --user start pipewire)");
  }
  logging::emit(Level::Info, kTarget,
                "asking the desktop portal for remote control: the desktop shows a dialog");
  if (!bus_->post([this, with_sources](sd_bus* bus) { begin(bus, with_sources); })) {
    std::lock_guard lock(mutex_);
    status_.state = Consent::Failed;
    status_.detail = "the session bus connection is closed";
    changed_.notify_all();
  }
}

ConsentStatus PortalSession::wait_answer(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return status_.state != Consent::Asking; });
  return status_;
}

std::uint64_t PortalSession::wait_revocation(std::uint64_t seen, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return status_.revocations != seen; });
  return status_.revocations;
}

namespace {

int on_signal(sd_bus_message* m, void* userdata, sd_bus_error* /*error*/) {
  auto* handoff = static_cast<Handoff*>(userdata);
  std::shared_ptr<sd_bus_message> held(sd_bus_message_ref(m), sd_bus_message_unref);
  (void)handoff->bus->post(
      [handle = handoff->handle, held](sd_bus* bus) { handle(bus, held.get()); });
  return 0;
}

// A match whose handler runs as a task of the bus thread. The handoff lives as long as the slot.
Result<SdBusSlot> subscribe(sd_bus* bus, PortalBus& owner, const std::string& path,
                            std::string_view interface, const char* member,
                            std::function<void(sd_bus*, sd_bus_message*)> handle) {
  auto* handoff = new Handoff{&owner, std::move(handle)};
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_match_signal(bus, &slot, c_str(portal::kService).c_str(), path.c_str(),
                                    c_str(interface).c_str(), member, on_signal, handoff);
  if (r < 0) {
    delete handoff;
    return fail(fmt::format("cannot subscribe to {}: {}", member, std::strerror(-r)));
  }
  (void)sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<Handoff*>(p); });
  return SdBusSlot(slot);
}

// The portal service's bus name losing its owner, as a task of the bus thread.
Result<SdBusSlot> subscribe_vanished(sd_bus* bus, PortalBus& owner,
                                     std::function<void(sd_bus*, sd_bus_message*)> handle) {
  auto* handoff = new Handoff{&owner, std::move(handle)};
  const std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}',arg2=''",
      portal::kService);
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_add_match(bus, &slot, rule.c_str(), on_signal, handoff);
  if (r < 0) {
    delete handoff;
    return fail(fmt::format("cannot watch the desktop portal: {}", std::strerror(-r)));
  }
  (void)sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<Handoff*>(p); });
  return SdBusSlot(slot);
}

// Mutter's MonitorsChanged, as a task of the bus thread. Any change ends the monitors' streams,
// and mutter 48 says nothing more: the portal session stays, its streams gone.
Result<SdBusSlot> subscribe_monitors(sd_bus* bus, PortalBus& owner,
                                     std::function<void(sd_bus*, sd_bus_message*)> handle) {
  auto* handoff = new Handoff{&owner, std::move(handle)};
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_match_signal(bus, &slot, kDisplayConfig, kDisplayConfigPath, kDisplayConfig,
                                    "MonitorsChanged", on_signal, handoff);
  if (r < 0) {
    delete handoff;
    return fail(fmt::format("cannot subscribe to MonitorsChanged: {}", std::strerror(-r)));
  }
  (void)sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<Handoff*>(p); });
  return SdBusSlot(slot);
}

}  // namespace

void PortalSession::begin(sd_bus* bus, bool with_sources) {
  const bool retried = flow_ && flow_->retried;
  // A request given up on is replaced: its session (and any dialog it still shows) goes.
  if (flow_) close_portal_session(bus, flow_->session_handle);
  flow_ = std::make_unique<Flow>();
  flow_->with_sources = with_sources;
  flow_->retried = retried;
  const std::string token = portal::next_token("create");
  const std::string session_token = portal::next_token("session");
  flow_->session_handle = portal::session_path(bus_->unique_name(), session_token);
  flow_->step = 0;
  send_request(
      bus, portal::kRemoteDesktop, "CreateSession", token,
      [&](sd_bus_message* m) {
        return append_options(m, portal::create_session_options(token, session_token));
      },
      [this](sd_bus* b, sd_bus_message* results) {
        // The portal names the session it made; it is the one predicted unless the
        // portal is older than session handle tokens.
        std::optional<std::string> handle;
        (void)read_dict(results, [&](std::string_view key) {
          if (key != "session_handle") return false;
          handle = read_string_variant(results);
          return handle.has_value();
        });
        if (handle) flow_->session_handle = *handle;
        auto closed = subscribe(b, *bus_, flow_->session_handle, portal::kSession, "Closed",
                                [this, handle = flow_->session_handle](sd_bus*, sd_bus_message*) {
                                  session_closed(handle);
                                });
        if (!closed) return finish(b, Consent::Failed, closed.error().message);
        flow_->closed = std::move(*closed);
        auto vanished =
            subscribe_vanished(b, *bus_, [this](sd_bus*, sd_bus_message*) { portal_vanished(); });
        if (!vanished) return finish(b, Consent::Failed, vanished.error().message);
        flow_->vanished = std::move(*vanished);
        {
          std::lock_guard lock(mutex_);
          session_handle_ = flow_->session_handle;
        }
        select_devices(b);
      });
}

void PortalSession::send_request(sd_bus* bus, std::string_view interface, const char* member,
                                 const std::string& token, const Builder& build, Next on_success) {
  const std::string path = portal::request_path(bus_->unique_name(), token);
  flow_->request_path = path;
  // Subscribed before the call: the portal may answer before its reply reaches us.
  auto response =
      subscribe(bus, *bus_, path, portal::kRequest, "Response",
                [this, path, on_success = std::move(on_success)](sd_bus* b, sd_bus_message* m) {
                  on_response(b, m, path, on_success);
                });
  if (!response) return finish(bus, Consent::Failed, response.error().message);
  flow_->response = std::move(*response);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus, &raw, c_str(portal::kService).c_str(),
                                         c_str(portal::kObject).c_str(), c_str(interface).c_str(),
                                         member);
  if (r < 0) {
    return finish(bus, Consent::Failed,
                  fmt::format("cannot call {}: {}", member, std::strerror(-r)));
  }
  SdBusMessage call(raw);
  if (auto built = build(raw); !built) {
    return finish(bus, Consent::Failed, built.error().message);
  }
  SdBusError error;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call(bus, raw, kCallTimeoutUs, error.get(), &reply);
  SdBusMessage reply_held(reply);
  if (r < 0) {
    return finish(bus, Consent::Failed,
                  fmt::format("the desktop portal refused {}: {}", member, error.text(r)));
  }
  // Only Start waits for the user; the steps before it answer by themselves or not at all.
  if (flow_->step < 3) {
    bus_->post_after(kStepWait, [this, path](sd_bus* b) { response_overdue(b, path); });
  }
}

void PortalSession::response_overdue(sd_bus* bus, const std::string& path) {
  if (!flow_ || flow_->request_path != path || !flow_->response) return;  // answered
  finish(bus, Consent::Failed,
         fmt::format("the desktop portal did not answer its {} request within {} s",
                     step_name(flow_->step),
                     std::chrono::duration_cast<std::chrono::seconds>(kStepWait).count()));
}

void PortalSession::on_response(sd_bus* bus, sd_bus_message* m, const std::string& path,
                                const Next& on_success) {
  if (!flow_ || flow_->request_path != path) return;  // a request given up on
  flow_->response.reset();
  std::uint32_t code = 2;
  if (sd_bus_message_read(m, "u", &code) < 0) {
    return finish(bus, Consent::Failed, "the desktop portal sent an unreadable Response");
  }
  if (code == 0) return on_success(bus, m);
  if (flow_->step == 3 && code == 2 && flow_->with_sources && !flow_->retried) {
    // Screen casting is what fails without PipeWire; keys and buttons alone may still be
    // granted. The desktop may ask a second time.
    logging::emit(Level::Warn, kTarget,
                  "the desktop portal could not start screen casting (is PipeWire running?): "
                  "asking for keyboard and buttons only, the pointer cannot be placed");
    close_portal_session(bus, flow_->session_handle);
    flow_->session_handle.clear();
    {
      std::lock_guard lock(mutex_);
      status_.no_pointer = "screen casting failed (is PipeWire running?)";
    }
    flow_->retried = true;
    return begin(bus, false);
  }
  if (code == 1) {
    return finish(bus, Consent::Refused, "remote control was refused in the desktop's dialog");
  }
  finish(bus, Consent::Failed,
         fmt::format("the desktop portal ended its {} request", step_name(flow_->step)));
}

void PortalSession::select_devices(sd_bus* bus) {
  flow_->step = 1;
  const std::string token = portal::next_token("devices");
  std::optional<std::string> restore;
  if (offer_.remote_desktop_version >= 2 && tokens_) restore = tokens_->load();
  flow_->restored = restore.has_value();
  const std::string handle = flow_->session_handle;
  send_request(
      bus, portal::kRemoteDesktop, "SelectDevices", token,
      [&](sd_bus_message* m) -> Result<void> {
        if (sd_bus_message_append(m, "o", handle.c_str()) < 0) return fail("bad session path");
        return append_options(
            m, portal::select_devices_options(token, offer_.remote_desktop_version, restore));
      },
      [this](sd_bus* b, sd_bus_message*) {
        if (flow_->with_sources) return select_sources(b);
        start(b);
      });
}

void PortalSession::select_sources(sd_bus* bus) {
  flow_->step = 2;
  const std::string token = portal::next_token("sources");
  const std::string handle = flow_->session_handle;
  send_request(
      bus, portal::kScreenCast, "SelectSources", token,
      [&](sd_bus_message* m) -> Result<void> {
        if (sd_bus_message_append(m, "o", handle.c_str()) < 0) return fail("bad session path");
        return append_options(m, portal::select_sources_options(token));
      },
      [this](sd_bus* b, sd_bus_message*) { start(b); });
}

void PortalSession::start(sd_bus* bus) {
  flow_->step = 3;
  const std::string token = portal::next_token("start");
  const std::string handle = flow_->session_handle;
  send_request(
      bus, portal::kRemoteDesktop, "Start", token,
      [&](sd_bus_message* m) -> Result<void> {
        // No parent window: the dialog is the desktop's own, not a child of one of ours.
        if (sd_bus_message_append(m, "os", handle.c_str(), "") < 0) {
          return fail("bad session path");
        }
        return append_options(m, portal::start_options(token));
      },
      [this](sd_bus* b, sd_bus_message* results) { started(b, results); });
}

void PortalSession::started(sd_bus* bus, sd_bus_message* results) {
  std::vector<PortalStream> streams;
  std::optional<std::string> restore;
  // The portal's own reading of an answer without it: nothing shared.
  std::uint32_t devices = 0;
  auto read = read_dict(results, [&](std::string_view key) {
    if (key == "streams") return read_streams(results, streams);
    if (key == "devices") return sd_bus_message_read(results, "v", "u", &devices) >= 0;
    if (key == "restore_token") {
      restore = read_string_variant(results);
      return restore.has_value();
    }
    return false;
  });
  if (!read) return finish(bus, Consent::Failed, read.error().context("Start").message);
  if (const std::string missing = portal::missing_devices(devices); !missing.empty()) {
    // A token of this grant would resume it, still without input, at every later start and
    // never show the dialog again: neither the new one nor the one that brought it is kept.
    if (tokens_) tokens_->forget();
    if (flow_->restored) {
      logging::emit(Level::Info, kTarget,
                    "the desktop portal's kept grant has no remote interaction: asking again",
                    {{"devices", static_cast<std::uint64_t>(devices)}});
      return begin(bus, flow_->with_sources);
    }
    return finish(bus, Consent::NoInteraction,
                  fmt::format("the screen was shared without remote interaction (no {}); "
                              "turn on \"{}\" in the dialog",
                              missing, kInteractionSwitch));
  }
  if (restore && offer_.remote_desktop_version >= 2 && tokens_) {
    if (auto saved = tokens_->save(*restore); !saved) {
      logging::emit(Level::Warn, kTarget,
                    "cannot keep the desktop portal's grant: the next start asks again",
                    {{"error", logging::Display{saved.error().message}}});
    }
  }
  wake_devices(bus, flow_->session_handle);
  if (!streams.empty()) {
    auto monitors = subscribe_monitors(
        bus, *bus_, [this, handle = flow_->session_handle](sd_bus* b, sd_bus_message*) {
          session_lost(b, handle, "the monitors changed, which ended the screen-cast streams");
        });
    if (monitors) {
      flow_->monitors = std::move(*monitors);
    } else {
      logging::emit(Level::Debug, kTarget, "cannot watch the monitors",
                    {{"error", logging::Display{monitors.error().message}}});
    }
  }
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    status_.state = Consent::Granted;
    status_.detail.clear();
    if (flow_->with_sources && streams.empty()) {
      status_.no_pointer = "the desktop portal gave no screen-cast stream";
    }
    status_.streams = std::move(streams);
    count = status_.streams.size();
    // Mutter adds the session's virtual devices to its seat a moment after they exist, and
    // nothing on the bus tells when: events sent before are dropped without an error (measured
    // on mutter 43: a key right after Start never arrived, the same key a moment later did).
    // The first page events wait out this short bound instead of being lost.
    usable_from_ = std::chrono::steady_clock::now() + kStartSettle;
    changed_.notify_all();
  }
  logging::emit(Level::Info, kTarget, "the desktop portal granted remote control",
                {{"streams", static_cast<std::uint64_t>(count)}});
}

void PortalSession::wake_devices(sd_bus* bus, const std::string& handle) {
  // Mutter creates a session's keyboard and pointer at their first event, and that event reaches
  // no client: the page's first key or click would vanish. Events that type and move nothing
  // create them instead: Shift pressed and released (the press is the one lost, so the focused
  // window may see a lone Shift release: no character, no modifier left held) and a relative
  // motion by nothing. A lone release creates no keyboard. A portal that refuses these refuses
  // the page's events too, which then say why.
  // They are sent without waiting: the page's events after them go out on the same connection,
  // in order, and wait for their own answers.
  constexpr std::int32_t kLeftShift = 42;
  const std::string desktop(portal::kObject);
  for (const std::uint32_t state : {1u, 0u}) {
    send_no_reply(bus, desktop, portal::kRemoteDesktop, "NotifyKeyboardKeycode", "oa{sv}iu",
                  handle.c_str(), 0u, kLeftShift, state);
  }
  send_no_reply(bus, desktop, portal::kRemoteDesktop, "NotifyPointerMotion", "oa{sv}dd",
                handle.c_str(), 0u, 0.0, 0.0);
}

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
    logging::emit(Level::Warn, kTarget,
                  "remote control was refused in the desktop portal's dialog \u2014 input stays "
                  "off until a page requests permissions again");
  } else if (state == Consent::NoInteraction) {
    logging::emit(Level::Warn, kTarget,
                  fmt::format("the desktop portal's dialog shared the screen without remote "
                              "interaction: turn on \"{}\" when it asks again \u2014 input "
                              "stays off until a page requests permissions again",
                              kInteractionSwitch),
                  {{"detail", logging::Display{detail}}});
  } else {
    logging::emit(Level::Warn, kTarget, "the desktop portal failed the remote control request",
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
  logging::emit(Level::Warn, kTarget,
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
    changed_.notify_all();
  }
  flow_.reset();
  logging::emit(Level::Warn, kTarget,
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
  logging::emit(Level::Warn, kTarget,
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
  std::unique_lock lock(mutex_);
  if (status_.state != Consent::Granted) {
    if (release && !releasing_handle_.empty()) return releasing_handle_;
    return fail(not_granted(status_));
  }
  std::string handle = session_handle_;
  const auto from = usable_from_;
  lock.unlock();
  std::this_thread::sleep_until(from);
  return handle;
}

template <class... Args>
Result<void> PortalSession::notify(bool release, const char* member, const char* signature,
                                   Args... args) {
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
        logging::emit(Level::Warn, kTarget,
                      "input through the desktop portal fails (the desktop may have ended the "
                      "session or stopped)",
                      {{"error", logging::Display{why}}});
      }
      return fail(std::move(why));
    }
    if (notify_failing_.exchange(false)) {
      logging::emit(Level::Info, kTarget, "input through the desktop portal works again");
    }
    return {};
  };
  return bus_->run<void>(std::move(task), kCallWait);
}

Result<void> PortalSession::keycode(std::uint32_t evdev_key, bool down) {
  return notify(!down, "NotifyKeyboardKeycode", "oa{sv}iu", static_cast<std::int32_t>(evdev_key),
                static_cast<std::uint32_t>(down ? 1 : 0));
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
