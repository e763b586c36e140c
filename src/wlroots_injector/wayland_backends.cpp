#include "wlroots_injector/wayland_backends.h"

#include "kwin_injector/kwin_injector.h"
#include "wayland/data_control_clipboard.h"
#include "wlroots_injector/wlroots_injector.h"

namespace {

const WaylandInputBackend kInputBackends[] = {
    {"wlroots", &WlrootsInput::offered_by, &make_wlroots_injector},
    {"kde", &kwin_fake_input_offered, &make_kwin_injector},
};

}  // namespace

const WaylandInputBackend* offered_input_backend(const WaylandConnection& connection) {
  for (const auto& backend : kInputBackends) {
    if (backend.offered_by(connection)) return &backend;
  }
  return nullptr;
}

bool offers_wayland_clipboard(const WaylandConnection& connection) {
  return DataControlClipboard::offered_by(connection);
}

Result<std::unique_ptr<ClipboardLayer>> open_wayland_clipboard(
    std::shared_ptr<WaylandConnection> connection) {
  auto clipboard = DataControlClipboard::open(std::move(connection));
  if (!clipboard) return fail(std::move(clipboard).error());
  return std::unique_ptr<ClipboardLayer>(std::move(*clipboard));
}

WaylandSessionOffer inspect_wayland_session() {
  auto connection = WaylandConnection::open();
  if (!connection) return {};
  WaylandSessionOffer offer;
  offer.reachable = true;
  if (const auto* backend = offered_input_backend(**connection)) offer.input = backend->name;
  offer.clipboard = offers_wayland_clipboard(**connection);
  return offer;
}
