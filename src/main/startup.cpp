#include "main/startup.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/backend_registry.h"
#include "main/backend_choice.h"
#include "main/desktop_loop.h"
#include "main/server.h"
#include "main/service_notify.h"
#include "main/service_status.h"
#include "main/socket_activation.h"
#include "permissions/permission_step.h"
#include "support/logging.h"
#include "support/write_all.h"
#include "wire/cli.h"
#include "wire/origin_gate.h"

using logging::Level;

namespace {

// The last words of a start-up that cannot go on.
int fatal(const Error& error) {
  // The log's own thread writes its lines; the lines that led here come out before the report.
  (void)logging::flush_logs(std::chrono::steady_clock::now() + logging::kExitFlushWait);
  write_all(STDERR_FILENO, render_fatal(error));
  return 1;
}

// The mode a built injector gives. A dry run injects nothing, so it has the mode asked.
KeyMode key_mode_in_force(const ChosenInjector& chosen, KeyMode asked) {
  return chosen.reaches_desktop ? chosen.injector->key_mode() : asked;
}

// Everything after the command line: the main task of the process. Returns the exit status; a
// running stub returns only with a fatal error.
int run_main_task(const Cli& cli) {
  if (cli.check) return run_check_mode(backend_rows(), cli.keys);

  // The service manager's variables are for this process alone: taken, then removed.
  const bool under_service_manager = started_by_service_manager();
  auto notifier = ServiceNotifier::from_environment();
  if (!notifier) {
    logging::emit(Level::Warn, targets::stub, "cannot report readiness to the service manager",
                  {{"error", logging::Display{notifier.error().message}}});
  }
  auto activated = take_activated_socket();
  if (!activated) return fatal(activated.error());

  // A service started before the session's display reached it is restarted until the display is
  // there: each attempt is worth one line, not a permission report about a display that is not
  // there yet. So the injector comes first under a service manager.
  std::optional<ChosenInjector> chosen;
  if (under_service_manager) {
    auto early = choose_injector(cli.dry_run, true, cli.keys);
    if (!early) {
      logging::emit(Level::Error, targets::stub,
                    fmt::format("no display to drive: {}; exiting with status {} so that the "
                                "service manager tries again",
                                early.error().message, kExitNoDisplayUnderService));
      return kExitNoDisplayUnderService;
    }
    chosen = std::move(*early);
  }
  run_permission_step(cli.no_permission_prompt, cli.ignore_permissions, backend_rows(), cli.keys,
                      chosen ? std::optional(key_mode_in_force(*chosen, cli.keys)) : std::nullopt);

  auto listener = *activated
                      ? Result<Listener>(Listener::adopt((*activated)->fd, (*activated)->port))
                      : Listener::bind_loopback(cli.port);
  if (!listener) return fatal(listener.error());
  if (*activated) {
    logging::emit(Level::Info, targets::stub,
                  "using the listening socket passed by the service manager",
                  {{"fd", std::int64_t{(*activated)->fd}}});
  }
  const std::string addr = "127.0.0.1:" + std::to_string(listener->port());
  logging::emit(Level::Info, targets::stub, "quorvane-rc-stub listening (localhost only)",
                {{"addr", logging::Display{addr}}});

  auto allowlist =
      std::make_shared<const OriginAllowlist>(build_origin_allowlist(cli.allowed_origin));
  log_origin_configuration(*allowlist, cli.allow_all_origins);

  if (!chosen) {
    auto late = choose_injector(cli.dry_run, false, cli.keys);
    if (!late) return fatal(late.error());  // only a service manager's start fails here
    chosen = std::move(*late);
  }
  // Only a mode asked for is worth a line: the default start-up logs what it always did.
  if (cli.keys != KeyMode::Us) {
    logging::emit(Level::Info, targets::stub, "key mode",
                  {{"asked", logging::Display{to_string(cli.keys)}},
                   {"keys", logging::Display{to_string(key_mode_in_force(*chosen, cli.keys))}}});
  }
  auto status = std::make_shared<ServiceStatus>(notifier ? std::move(*notifier) : std::nullopt,
                                                listener->actual_port(),
                                                chosen->reaches_desktop ? "desktop" : "dry-run");
  status->ready();
  auto desktop = DesktopLoop::start(std::move(chosen->injector), chosen->reaches_desktop);
  if (!desktop) return fatal(desktop.error());
  SessionShared shared{std::move(*desktop), std::make_shared<GreetingReports>(kGreetingPatience),
                       std::move(allowlist), cli.allow_all_origins, std::move(status)};
  return fatal(serve(std::move(*listener), std::move(shared)));
}

}  // namespace

int run_stub(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    write_all(exit->status == 0 ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    return exit->status;
  }
  const Cli& cli = std::get<Cli>(parsed);

  // A closed standard output must cost log lines, not the process.
  ::signal(SIGPIPE, SIG_IGN);
  logging::init_logging(cli.log);

  // The call sites catch what they know may throw; anything else still ends in the fatal report
  // and status 1, not in an abort with a core dump.
  try {
    return run_main_task(cli);
  } catch (const std::exception& e) {
    return fatal(Error{e.what()}.context("unexpected failure"));
  } catch (...) {
    return fatal(Error{"unexpected failure"});
  }
}
