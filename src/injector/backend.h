#pragma once
// One row per desktop backend: its name, a probe that tells what the session offers it, and how
// to open it. The plan over the rows (backend_plan.h) reads them and nothing else of a backend, and
// start-up, the permission report, --check, the banner and the greeting read the plan, so a new
// desktop is a folder of its own and one row in the registry (src/backends).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "injector/clipboard_layer.h"
#include "injector/injector.h"
#include "injector/probe_environment.h"
#include "keys/key_mode.h"
#include "support/error.h"

/// Which session a backend serves. The greeting's and banner's report has one member per session
/// kind (x11_inject, wayland_inject); a dry run serves none and is opened only when asked for or
/// when nothing else can be.
enum class BackendSession : std::uint8_t { None, X11, Wayland };

/// What a probe found. A probe has no side effects on the desktop and raises no dialog: it may
/// connect and ask (a registry round trip, a (0,0) relative motion, a read-only D-Bus property),
/// never create a device or start a session.
///
/// A backend that is not a Wayland global and needs the user's consent asynchronously (the desktop
/// portal's remote-desktop session) answers from what it can read without asking: `applies` when
/// the portal service offers the interface on the session bus, `input` only while a grant it was
/// given earlier is still valid (a stored restore token), else `needs_consent` with a hint saying
/// that a dialog will ask. Its request_consent asks (the permission step at start-up unless prompts
/// are off, and a page's permission request); its open() asks nothing and returns an injector
/// whose calls fail with a consent error until the user has agreed; a later probe then reports
/// the answer.
struct BackendProbe {
  /// The session is one this backend is meant for (its compositor, its desktop), whether or not
  /// its input works: the first such row's hint is the one shown when no input works.
  bool applies = false;
  /// Its input would reach the desktop if opened now.
  bool input = false;
  /// Input waits for the user's consent, which open() asks for.
  bool needs_consent = false;
  /// The clipboard it would bring, as the log names it ("wayland data-control"); none when empty.
  std::optional<std::string> clipboard{};
  /// The key mode open() would give for the mode asked.
  KeyMode keys = KeyMode::Us;
  /// Why the server this backend talks to did not answer; empty when it answered.
  std::string unreachable{};
  /// What was found: the compositor or desktop as far as it can be told ("weston", "KDE Plasma");
  /// empty when unknown.
  std::string compositor{};
  /// Interfaces this backend needs that the session lacks, in the order it needs them.
  std::vector<std::string> missing{};
  /// When it applies and its input is not available: what was found and what to do about it.
  std::string hint{};
};

/// What opening a backend takes.
struct BackendOpenRequest {
  KeyMode keys = KeyMode::Us;
  /// Started by a service manager: a display that is not there is an error whose message says
  /// what is missing, not a reason to fall back.
  bool under_service_manager = false;
  /// A clipboard of another backend to use when this one brings none (X11's through Xwayland);
  /// may be empty.
  std::function<Result<std::unique_ptr<ClipboardLayer>>()> fallback_clipboard{};
};

struct Backend {
  /// As users see it: in the banner ("wlroots backend"), the greeting's wayland_backend, the log.
  std::string_view name;
  BackendSession session = BackendSession::None;
  /// Process-wide set-up the backend needs before anything in the process talks to its server,
  /// whichever row does (X11: Xlib's error handlers, whose defaults end the process). The
  /// registry runs it once, when it first hands out the rows, which start-up asks for before any
  /// probe or connection. Empty for rows that need none.
  std::function<void()> process_setup{};
  std::function<BackendProbe(const ProbeEnvironment&, KeyMode asked)> probe{};
  /// Builds the injector (for a Wayland backend, with its connection's event thread started).
  std::function<Result<std::shared_ptr<Injector>>(const BackendOpenRequest&)> open{};
  /// A clipboard this backend can serve alone, for a session whose input another backend
  /// carries; empty when it has none.
  std::function<Result<std::unique_ptr<ClipboardLayer>>()> clipboard{};
  /// For a row whose probe can say needs_consent: asks the user now (the desktop shows its
  /// dialog) unless consent is given or being asked for, then waits at most `wait` for the
  /// answer. Empty for rows that need no consent.
  std::function<void(std::chrono::milliseconds wait)> request_consent{};
};
