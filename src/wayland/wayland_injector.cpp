#include "wayland/wayland_injector.h"

#include <string>

#include "injector/no_clipboard.h"
#include "support/logging.h"

namespace {

std::unique_ptr<ClipboardLayer> or_none(std::unique_ptr<ClipboardLayer> clipboard) {
  if (clipboard) return clipboard;
  return std::make_unique<NoClipboard>("no clipboard on this Wayland session");
}

}  // namespace

WaylandInjector::WaylandInjector(std::unique_ptr<VirtualInput> device,
                                 std::unique_ptr<ClipboardLayer> clipboard,
                                 std::shared_ptr<WaylandConnection> connection, KeyMode mode,
                                 KeymapOwner owner)
    : ConnectionHold{std::move(connection)},
      CoreInjector(std::make_unique<WaylandDevice>(std::move(device), mode, owner),
                   or_none(std::move(clipboard))) {}

void WaylandInjector::set_owner(InjectorOwner* owner) {
  CoreInjector::set_owner(owner);
  if (connection) connection->adopt(owner);
}

WaylandInjector::~WaylandInjector() {
  if (connection) connection->stop();
}

Result<std::shared_ptr<Injector>> make_wayland_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard,
    KeyMode mode, const WaylandDeviceKind& kind) {
  auto device = kind.open(connection, mode);
  if (!device) {
    return fail(
        std::move(device).error().context("failed to initialise " + std::string(kind.device)));
  }
  auto injector = std::make_shared<WaylandInjector>(std::move(*device), std::move(clipboard),
                                                    connection, mode, kind.keymap_owner);
  // The device and the clipboard bind and round-trip on the connection before its event thread
  // reads from it.
  connection->start();
  logging::emit(logging::Level::Info, kind.log_target, kind.ready_line);
  return std::shared_ptr<Injector>(std::move(injector));
}
