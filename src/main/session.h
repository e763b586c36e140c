#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>

#include "injector/injector.h"
#include "main/blocking_work.h"
#include "main/service_status.h"
#include "support/error.h"
#include "wire/origin_gate.h"

/// What every session shares: created before the first session, read-only afterwards.
struct SessionShared {
  std::shared_ptr<Injector> injector;
  std::shared_ptr<const OriginAllowlist> allowlist;
  bool allow_all_origins = false;
  std::shared_ptr<BlockingPools> pools;
  /// False for an injector whose calls return at once (dry run): those are made inline, sparing
  /// two thread hops per message.
  bool injector_blocks = true;
  /// Counts the greeted pages for the service manager's status line; may be null.
  std::shared_ptr<ServiceStatus> status{};
};

/// Serves one connection: handshake behind the origin gate, greeting, then one message at a time
/// until the peer closes or the connection fails. Releases held input when a greeted session ends.
boost::asio::awaitable<Result<void>> run_session(boost::asio::ip::tcp::socket socket,
                                                 SessionShared shared);
