#include "x11_support/x_connect_lock.h"

namespace x_connect {

std::mutex& lock() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace x_connect
