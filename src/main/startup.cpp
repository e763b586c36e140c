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
#include "injector/dry_run_injector.h"
#include "main/backend_choice.h"
#include "main/cli.h"
#include "main/origin_gate.h"
#include "main/server.h"
#include "permissions/permission_step.h"
#include "support/logging.h"
#include "support/write_all.h"

using logging::Level;

namespace {

// Everything after the command line: the main task of the process. Returns only with an error.
Error run_main_task(const Cli& cli) {
  if (cli.check) std::exit(run_check_mode());

  install_x_error_handlers();
  run_permission_step(cli.no_permission_prompt, cli.ignore_permissions);

  auto listener = Listener::bind_loopback(cli.port);
  if (!listener) return std::move(listener).error();
  const std::string addr = "127.0.0.1:" + std::to_string(cli.port);
  logging::emit(Level::Info, targets::stub, "quorvane-rc-stub listening (localhost only)",
                {{"addr", logging::Display{addr}}});

  auto allowlist = std::make_shared<const OriginAllowlist>(build_origin_allowlist(cli.allowed_origin));
  log_origin_configuration(*allowlist, cli.allow_all_origins);

  auto injector = choose_injector(cli.dry_run);
  const bool blocks = dynamic_cast<DryRunInjector*>(injector.get()) == nullptr;
  SessionShared shared{std::move(injector), std::move(allowlist), cli.allow_all_origins,
                       std::make_shared<BlockingPools>(), blocks};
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
