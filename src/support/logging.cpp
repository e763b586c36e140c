// Temporary: writes every event plainly until the real log output lands.
#include "support/logging.h"

#include <unistd.h>

#include <string>

namespace logging {
void init_logging(std::string_view) {}
bool enabled(Level, std::string_view) noexcept { return true; }
void emit(Level, std::string_view, std::string_view message, std::initializer_list<Field>) noexcept {
  std::string line(message);
  line += '\n';
  (void)!::write(1, line.data(), line.size());
}
}  // namespace logging
