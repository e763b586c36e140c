#pragma once
// Where the portal's screen-cast streams sit: absolute pointer motion is addressed to one stream
// in that stream's own coordinates, while pages address the bounding box of all of them.

#include <cstdint>
#include <optional>
#include <span>

#include "injector/layout_box.h"

/// One monitor stream as Start reported it: its PipeWire node and its rectangle in the desktop's
/// logical pixels.
struct PortalStream {
  std::uint32_t node = 0;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  friend bool operator==(const PortalStream&, const PortalStream&) = default;
};

/// Where a point of the box lands: the stream, and the point in its coordinates.
struct StreamPoint {
  std::uint32_t node = 0;
  double x = 0;
  double y = 0;
  friend bool operator==(const StreamPoint&, const StreamPoint&) = default;
};

/// The bounding box of the streams that have an area; nullopt when none has.
std::optional<LayoutBox> streams_box(std::span<const PortalStream> streams);

/// The stream whose rectangle holds the desktop point (gx, gy) (its right and bottom edges
/// belong to the next stream), else the nearest one, and the point clamped into it (to its last
/// pixel). nullopt when no stream has an area.
std::optional<StreamPoint> place_on_streams(std::span<const PortalStream> streams, long long gx,
                                            long long gy);
