// The request's steps on the bus thread: CreateSession, SelectDevices, ScreenCast SelectSources
// and Start, each answered by a Response signal, then what a grant sets up.
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "backends/portal/mutter_monitors.h"
#include "backends/portal/portal_message.h"
#include "backends/portal/portal_request.h"
#include "backends/portal/portal_session.h"
#include "backends/portal/portal_session_flow.h"
#include "backends/portal/portal_signals.h"
#include "backends/portal/portal_streams.h"
#include "support/logging.h"

using logging::Level;
using portal::append_options;
using portal::c_str;
using portal::close_portal_session;
using portal::kCallTimeoutUs;
using portal::kLogTarget;
using portal::read_dict;
using portal::read_streams;
using portal::read_string_variant;
using portal::send_no_reply;
using portal::step_name;
using portal::subscribe;
using portal::subscribe_monitors;
using portal::subscribe_vanished;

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
    logging::emit(Level::Warn, kLogTarget,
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
      logging::emit(Level::Info, kLogTarget,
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
      logging::emit(Level::Warn, kLogTarget,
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
      logging::emit(Level::Debug, kLogTarget, "cannot watch the monitors",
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
    // nothing on the bus tells when: on a seat that had no keyboard (or pointer) before, events
    // sent before reach no client (measured on mutter 43: a key right after Start never
    // arrived, the same key a moment later did). The seat says when it has them; the input
    // layer waits for that, at most until this bound.
    usable_from_ = std::chrono::steady_clock::now() + kStartSettle;
    changed_.notify_all();
  }
  logging::emit(Level::Info, kLogTarget, "the desktop portal granted remote control",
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
