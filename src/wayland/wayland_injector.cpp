#include "wayland/wayland_injector.h"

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

WaylandInjector::WaylandInjector(std::unique_ptr<VirtualInput> device,
                                 std::unique_ptr<ClipboardLayer> clipboard,
                                 std::shared_ptr<WaylandConnection> connection, KeyMode mode,
                                 KeymapOwner owner)
    : ConnectionHold{std::move(connection)},
      CoreInjector(std::make_unique<WaylandDevice>(std::move(device), mode, owner),
                   or_none(std::move(clipboard))) {}

WaylandInjector::~WaylandInjector() {
  if (connection) connection->stop();
}
