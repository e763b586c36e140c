#include "main/service_status.h"

#include <fmt/format.h>

#include "support/logging.h"

std::string status_line(std::uint16_t port, unsigned pages, std::string_view injector) {
  return fmt::format("listening on 127.0.0.1:{}, {} page{} connected, injector: {}", port, pages,
                     pages == 1 ? "" : "s", injector);
}

void ServiceStatus::ready() {
  std::lock_guard lock(mutex_);
  send_locked("READY=1\n");
}

void ServiceStatus::page_opened() {
  std::lock_guard lock(mutex_);
  ++pages_;
  send_locked("");
}

void ServiceStatus::page_closed() {
  std::lock_guard lock(mutex_);
  if (pages_ > 0) --pages_;
  send_locked("");
}

unsigned ServiceStatus::pages() const {
  std::lock_guard lock(mutex_);
  return pages_;
}

// Sent under the lock: two pages leaving at once must not leave the older count on display.
void ServiceStatus::send_locked(std::string_view prefix) {
  if (!notifier_) return;
  const std::string state =
      fmt::format("{}STATUS={}", prefix, status_line(port_, pages_, injector_));
  if (auto sent = notifier_->send(state); !sent) {
    logging::emit(logging::Level::Warn, targets::stub, "service manager notification failed",
                  {{"error", logging::Display{sent.error().message}}});
  }
}
