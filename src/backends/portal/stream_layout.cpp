#include "backends/portal/stream_layout.h"

#include <algorithm>
#include <limits>

namespace {

bool has_area(const PortalStream& s) { return s.width > 0 && s.height > 0; }

// Squared distance from a point to a stream's pixels; zero inside.
long double distance2(const PortalStream& s, long long gx, long long gy) {
  const long long right = static_cast<long long>(s.x) + s.width - 1;
  const long long bottom = static_cast<long long>(s.y) + s.height - 1;
  const long double dx = gx < s.x ? s.x - gx : (gx > right ? gx - right : 0);
  const long double dy = gy < s.y ? s.y - gy : (gy > bottom ? gy - bottom : 0);
  return dx * dx + dy * dy;
}

}  // namespace

std::optional<LayoutBox> streams_box(std::span<const PortalStream> streams) {
  long long left = std::numeric_limits<long long>::max();
  long long top = left;
  long long right = std::numeric_limits<long long>::min();
  long long bottom = right;
  for (const PortalStream& s : streams) {
    if (!has_area(s)) continue;
    left = std::min<long long>(left, s.x);
    top = std::min<long long>(top, s.y);
    right = std::max<long long>(right, static_cast<long long>(s.x) + s.width);
    bottom = std::max<long long>(bottom, static_cast<long long>(s.y) + s.height);
  }
  if (right < left) return std::nullopt;
  constexpr long long kMax = std::numeric_limits<unsigned>::max();
  return LayoutBox{static_cast<int>(left), static_cast<int>(top),
                   static_cast<unsigned>(std::min(right - left, kMax)),
                   static_cast<unsigned>(std::min(bottom - top, kMax))};
}

std::optional<StreamPoint> place_on_streams(std::span<const PortalStream> streams, long long gx,
                                            long long gy) {
  const PortalStream* best = nullptr;
  long double best_distance = 0;
  for (const PortalStream& s : streams) {
    if (!has_area(s)) continue;
    const long double d = distance2(s, gx, gy);
    // The first stream wins a tie, so that a shared edge goes one way every time.
    if (best == nullptr || d < best_distance) {
      best = &s;
      best_distance = d;
    }
  }
  if (best == nullptr) return std::nullopt;
  const long long lx = std::clamp<long long>(gx - best->x, 0, best->width - 1LL);
  const long long ly = std::clamp<long long>(gy - best->y, 0, best->height - 1LL);
  return StreamPoint{best->node, static_cast<double>(lx), static_cast<double>(ly)};
}
