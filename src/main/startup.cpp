#include "main/startup.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_injector/x11_error_handlers.h"
#include "main/backend_choice.h"
#include "main/server.h"
#include "main/service_notify.h"
#include "main/service_status.h"
#include "main/socket_activation.h"
#include "main/wire/cli.h"
#include "main/wire/origin_gate.h"
#include "permissions/permission_step.h"
#include "support/logging.h"
#include "support/write_all.h"

using logging::Level;

namespace {

// Everything after the command line: the main task of the process. Returns only with an error.
Error run_main_task(const Cli& cli) {
  if (cli.check) std::exit(run_check_mode());

  // The service manager's variables are for this process alone: taken, then removed.
  const bool under_service_manager = started_by_service_manager();
  auto notifier = ServiceNotifier::from_environment();
  if (!notifier) {
    logging::emit(Level::Warn, targets::stub, "cannot report readiness to the service manager",
                  {{"error", logging::Display{notifier.error().message}}});
  }
  auto activated = take_activated_socket();
  if (!activated) return std::move(activated).error();

  install_x_error_handlers();
  run_permission_step(cli.no_permission_prompt, cli.ignore_permissions);

  auto listener = *activated
                      ? Result<Listener>(Listener::adopt((*activated)->fd, (*activated)->port))
                      : Listener::bind_loopback(cli.port);
  if (!listener) return std::move(listener).error();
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

  auto [injector, blocks] = choose_injector(cli.dry_run, under_service_manager);
  auto status =
      std::make_shared<ServiceStatus>(notifier ? std::move(*notifier) : std::nullopt,
                                      listener->actual_port(), blocks ? "desktop" : "dry-run");
  status->ready();
  SessionShared shared{std::move(injector),
                       std::move(allowlist),
                       cli.allow_all_origins,
                       std::make_shared<BlockingPools>(),
                       blocks,
                       std::move(status)};
  return serve(std::move(*listener), std::move(shared));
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

  try {
    const Error fatal = run_main_task(cli);
    write_all(STDERR_FILENO, render_fatal(fatal));
    return 1;
  } catch (const std::system_error&) {
    // Thread pools and the I/O context are the runtime; they throw only when it cannot be built.
    write_all(STDERR_FILENO, "Failed building the Runtime\n");
    return 1;
  }
}
