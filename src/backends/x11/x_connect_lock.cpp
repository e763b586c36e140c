#include "backends/x11/x_connect_lock.h"

namespace x_connect {

std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace x_connect
