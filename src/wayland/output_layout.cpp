#include "wayland/output_layout.h"

#include <wayland-client.h>

#include <algorithm>
#include <climits>
#include <string_view>

#include "wayland_protocols/xdg-output-unstable-v1-client-protocol.h"

namespace {
constexpr std::string_view kOutput = "wl_output";
constexpr std::string_view kOutputManager = "zxdg_output_manager_v1";
}  // namespace

struct OutputLayoutListeners {
  static void logical_position(void* data, zxdg_output_v1* /*output*/, std::int32_t x,
                               std::int32_t y) {
    auto* output = static_cast<OutputLayout::Output*>(data);
    std::lock_guard lock(output->owner->mutex_);
    output->x = x;
    output->y = y;
  }
  static void logical_size(void* data, zxdg_output_v1* /*output*/, std::int32_t width,
                           std::int32_t height) {
    auto* output = static_cast<OutputLayout::Output*>(data);
    std::lock_guard lock(output->owner->mutex_);
    output->width = width;
    output->height = height;
  }
  static void done(void*, zxdg_output_v1*) {}
  static void name(void*, zxdg_output_v1*, const char*) {}
  static void description(void*, zxdg_output_v1*, const char*) {}
};

namespace {
const zxdg_output_v1_listener xdg_output_listener{
    &OutputLayoutListeners::logical_position, &OutputLayoutListeners::logical_size,
    &OutputLayoutListeners::done, &OutputLayoutListeners::name,
    &OutputLayoutListeners::description};
}  // namespace

bool OutputLayout::offered_by(const WaylandConnection& connection) {
  return connection.find(kOutputManager) != nullptr;
}

Result<std::unique_ptr<OutputLayout>> OutputLayout::open(
    std::shared_ptr<WaylandConnection> connection) {
  const WaylandGlobal* manager = connection->find(kOutputManager);
  if (manager == nullptr) return fail("the compositor offers no xdg-output manager");
  std::unique_ptr<OutputLayout> layout(new OutputLayout(connection));
  layout->manager_ = static_cast<zxdg_output_manager_v1*>(
      wl_registry_bind(connection->registry(), manager->name, &zxdg_output_manager_v1_interface,
                       std::min(manager->version, 3u)));
  for (const auto& global : connection->globals()) {
    if (global.interface == kOutput) layout->add_output(global.name, global.version);
  }
  OutputLayout* raw = layout.get();
  layout->watch_ = connection->on_global(
      [raw](const WaylandGlobal& global) {
        if (global.interface == kOutput) raw->add_output(global.name, global.version);
      },
      [raw](std::uint32_t name) { raw->remove_output(name); });
  return layout;
}

OutputLayout::~OutputLayout() {
  watch_ = {};  // no output announcement reaches us from here on
  {
    std::lock_guard lock(mutex_);
    for (auto& [name, output] : outputs_) {
      zxdg_output_v1_destroy(output->xdg_output);
      wl_proxy_destroy(reinterpret_cast<wl_proxy*>(output->output));
    }
    outputs_.clear();
  }
  if (manager_ != nullptr) zxdg_output_manager_v1_destroy(manager_);
}

void OutputLayout::add_output(std::uint32_t name, std::uint32_t version) {
  auto output = std::make_unique<Output>();
  output->owner = this;
  output->output = static_cast<wl_output*>(
      wl_registry_bind(connection_->registry(), name, &wl_output_interface, std::min(version, 2u)));
  output->xdg_output = zxdg_output_manager_v1_get_xdg_output(manager_, output->output);
  // The record outlives its listener: it is erased only after its proxies are destroyed.
  zxdg_output_v1_add_listener(output->xdg_output, &xdg_output_listener, output.get());
  std::lock_guard lock(mutex_);
  outputs_[name] = std::move(output);
}

void OutputLayout::remove_output(std::uint32_t name) {
  std::lock_guard lock(mutex_);
  auto found = outputs_.find(name);
  if (found == outputs_.end()) return;
  zxdg_output_v1_destroy(found->second->xdg_output);
  wl_proxy_destroy(reinterpret_cast<wl_proxy*>(found->second->output));
  outputs_.erase(found);
}

std::optional<LayoutBox> OutputLayout::box() const {
  std::lock_guard lock(mutex_);
  long left = LONG_MAX, top = LONG_MAX, right = LONG_MIN, bottom = LONG_MIN;
  for (const auto& [name, output] : outputs_) {
    if (output->width <= 0 || output->height <= 0) continue;
    left = std::min<long>(left, output->x);
    top = std::min<long>(top, output->y);
    right = std::max<long>(right, long{output->x} + output->width);
    bottom = std::max<long>(bottom, long{output->y} + output->height);
  }
  if (left > right) return std::nullopt;
  return LayoutBox{static_cast<int>(left), static_cast<int>(top),
                   static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top)};
}

std::vector<LayoutBox> OutputLayout::outputs() const {
  std::lock_guard lock(mutex_);
  std::vector<LayoutBox> places;
  for (const auto& [name, output] : outputs_) {
    if (output->width <= 0 || output->height <= 0) continue;
    places.push_back(LayoutBox{output->x, output->y, static_cast<unsigned>(output->width),
                               static_cast<unsigned>(output->height)});
  }
  return places;
}
