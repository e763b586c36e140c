#include "backends/kde/kwin_injector.h"

#include "backends/kde/kwin_input.h"
#include "support/logging.h"
#include "wayland/wayland_injector.h"

bool kwin_fake_input_offered(const WaylandConnection& connection) {
  return kwin::KwinInput::offered_by(connection);
}

Result<std::shared_ptr<Injector>> make_kwin_injector(std::shared_ptr<WaylandConnection> connection,
                                                     std::unique_ptr<ClipboardLayer> clipboard,
                                                     KeyMode mode) {
  auto input = kwin::KwinInput::open(connection);
  if (!input) return fail(std::move(input).error().context("failed to initialise kwin_input"));
  auto injector = std::make_shared<WaylandInjector>(std::move(*input), std::move(clipboard),
                                                    connection, mode, KeymapOwner::Compositor);
  connection->start();
  logging::emit(
      logging::Level::Info, targets::kwin_injector,
      "KwinInjector ready \u2014 real OS input injection active (Wayland, KDE fake input)");
  return std::shared_ptr<Injector>(std::move(injector));
}
