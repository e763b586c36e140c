#include "backends/wlroots/wlroots_injector.h"

#include "backends/wlroots/wlroots_input.h"
#include "support/logging.h"
#include "wayland/wayland_injector.h"

Result<std::shared_ptr<Injector>> make_wlroots_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard,
    KeyMode mode) {
  auto input = WlrootsInput::open(connection, mode);
  if (!input) return fail(std::move(input).error().context("failed to initialise wlroots_input"));
  auto injector =
      std::make_shared<WaylandInjector>(std::move(*input), std::move(clipboard), connection, mode);
  connection->start();
  logging::emit(logging::Level::Info, targets::wlroots_injector,
                "WlrootsInjector ready \u2014 real OS input injection active (Wayland, wlroots)");
  return std::shared_ptr<Injector>(std::move(injector));
}
