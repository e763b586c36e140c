#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "main/desktop_loop.h"
#include "main/greeting_reports.h"
#include "main/service_status.h"
#include "support/error.h"
#include "wire/origin_gate.h"

/// What every session shares: created before the first session, read-only afterwards.
struct SessionShared {
  /// Where every call of a page goes: input to the desktop loop, the clipboard and the probe to
  /// their workers.
  std::shared_ptr<DesktopLoop> desktop;
  /// The report each greeting carries.
  std::shared_ptr<GreetingReports> greetings;
  std::shared_ptr<const OriginAllowlist> allowlist;
  bool allow_all_origins = false;
  /// Counts the greeted pages for the service manager's status line; may be null.
  std::shared_ptr<ServiceStatus> status{};
};

/// Serves one connection: handshake behind the origin gate, greeting, then one message at a time
/// until the peer closes or the connection fails. Releases held input when a greeted session ends.
boost::asio::awaitable<Result<void>> run_session(boost::asio::ip::tcp::socket socket,
                                                 SessionShared shared);
