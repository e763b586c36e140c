#pragma once
// What `systemctl status` shows for the stub: READY=1 once it serves, then a STATUS= line with
// the port, the pages connected and the injector, sent again whenever a page comes or goes.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "main/service_notify.h"

/// "listening on 127.0.0.1:8765, 1 page connected, injector: desktop".
std::string status_line(std::uint16_t port, unsigned pages, std::string_view injector);

class ServiceStatus {
 public:
  /// Without a notifier the status is only counted, never sent.
  ServiceStatus(std::optional<ServiceNotifier> notifier, std::uint16_t port, std::string injector)
      : notifier_(std::move(notifier)), port_(port), injector_(std::move(injector)) {}

  /// Tells the manager that the stub is ready, with the first status line.
  void ready();
  /// Safe from any thread; each change is sent in the order the count took it.
  void page_opened();
  void page_closed();
  [[nodiscard]] unsigned pages() const;

 private:
  void send_locked(std::string_view prefix);

  const std::optional<ServiceNotifier> notifier_;
  const std::uint16_t port_;
  const std::string injector_;
  mutable std::mutex mutex_;
  unsigned pages_ = 0;
};

/// Counts one connected page for as long as it lives. A null status counts nothing.
class ConnectedPage {
 public:
  explicit ConnectedPage(std::shared_ptr<ServiceStatus> status) : status_(std::move(status)) {
    if (status_) status_->page_opened();
  }
  ~ConnectedPage() {
    if (status_) status_->page_closed();
  }
  ConnectedPage(const ConnectedPage&) = delete;
  ConnectedPage& operator=(const ConnectedPage&) = delete;

 private:
  std::shared_ptr<ServiceStatus> status_;
};
