#pragma once
// Where the compositor's outputs lie in its logical coordinates (wl_output with xdg-output), kept
// current as outputs come, go and change: what absolute pointer motion spans on every Wayland
// backend that moves the pointer to a point.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "injector/layout_box.h"
#include "support/error.h"
#include "wayland/wayland_connection.h"

struct wl_output;
struct zxdg_output_v1;
struct zxdg_output_manager_v1;

class OutputLayout {
 public:
  /// Whether the compositor offers the xdg-output manager the logical positions come from.
  static bool offered_by(const WaylandConnection& connection);

  /// Binds the xdg-output manager and every output announced so far, and watches for outputs
  /// announced or withdrawn later (this takes the connection's one global watch). Call before the
  /// connection's event thread starts; the outputs' positions arrive with the next round trip.
  static Result<std::unique_ptr<OutputLayout>> open(std::shared_ptr<WaylandConnection> connection);
  /// Ends the watch, then destroys the outputs' proxies.
  ~OutputLayout();
  OutputLayout(const OutputLayout&) = delete;
  OutputLayout& operator=(const OutputLayout&) = delete;

  /// The bounding box of every output with a known size; nullopt when there is none. Safe from
  /// any thread.
  [[nodiscard]] std::optional<LayoutBox> box() const;
  /// The place of every output with a known size, for a backend that must keep the pointer off
  /// the gaps between them. Safe from any thread.
  [[nodiscard]] std::vector<LayoutBox> outputs() const;

  // public only so that the protocol listeners can name it
  struct Output {
    OutputLayout* owner = nullptr;
    wl_output* output = nullptr;
    zxdg_output_v1* xdg_output = nullptr;
    int x = 0, y = 0, width = 0, height = 0;
  };

 private:
  friend struct OutputLayoutListeners;
  explicit OutputLayout(std::shared_ptr<WaylandConnection> connection)
      : connection_(std::move(connection)) {}
  void add_output(std::uint32_t name, std::uint32_t version);
  void remove_output(std::uint32_t name);

  std::shared_ptr<WaylandConnection> connection_;
  zxdg_output_manager_v1* manager_ = nullptr;
  mutable std::mutex mutex_;  // the event thread updates outputs as the compositor reports
  std::map<std::uint32_t, std::unique_ptr<Output>> outputs_;
  WaylandConnection::GlobalWatch watch_;  // ended first on destruction
};
