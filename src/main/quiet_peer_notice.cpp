#include "main/quiet_peer_notice.h"

#include <mutex>

#include "support/logging.h"

bool NoticeLimiter::due(std::chrono::steady_clock::time_point now) {
  if (noticed_ && now - last_ < interval_) return false;
  noticed_ = true;
  last_ = now;
  return true;
}

void notice_quiet_peer() {
  static std::mutex mutex;
  static NoticeLimiter limiter(std::chrono::minutes(1));
  {
    std::lock_guard lock(mutex);
    if (!limiter.due(std::chrono::steady_clock::now())) return;
  }
  logging::emit(logging::Level::Info, targets::stub,
                "a page connected and left without sending a request; the browser's local network "
                "permission for the page may be blocking it");
}
