#include "wlroots_injector/wlroots_injector.h"

#include "support/logging.h"
#include "wayland/wayland_device.h"
#include "wlroots_injector/wlroots_input.h"

using logging::Level;

namespace {

/// Stands in for a clipboard the session does not offer.
class NoClipboard final : public ClipboardLayer {
 public:
  Result<void> set_text(std::string_view /*utf8*/) override { return fail(kMissing); }
  Result<std::string> get_text() override { return fail(kMissing); }

 private:
  static constexpr const char* kMissing = "no clipboard on this Wayland session";
};

std::unique_ptr<ClipboardLayer> or_none(std::unique_ptr<ClipboardLayer> clipboard) {
  if (clipboard) return clipboard;
  return std::make_unique<NoClipboard>();
}

}  // namespace

Result<std::shared_ptr<Injector>> make_wlroots_injector(
    std::shared_ptr<WaylandConnection> connection, std::unique_ptr<ClipboardLayer> clipboard,
    KeyMode mode) {
  auto input = WlrootsInput::open(connection, mode);
  if (!input) return fail(std::move(input).error().context("failed to initialise wlroots_input"));
  auto injector =
      std::make_shared<WlrootsInjector>(std::move(*input), std::move(clipboard), connection, mode);
  connection->start();
  return std::shared_ptr<Injector>(std::move(injector));
}

WlrootsInjector::WlrootsInjector(std::unique_ptr<VirtualInput> device,
                                 std::unique_ptr<ClipboardLayer> clipboard,
                                 std::shared_ptr<WaylandConnection> connection, KeyMode mode)
    : ConnectionHold{std::move(connection)},
      CoreInjector(std::make_unique<WaylandDevice>(std::move(device), mode),
                   or_none(std::move(clipboard))) {
  logging::emit(Level::Info, targets::wlroots_injector,
                "WlrootsInjector ready \u2014 real OS input injection active (Wayland, wlroots)");
}

WlrootsInjector::~WlrootsInjector() {
  if (connection) connection->stop();
}
