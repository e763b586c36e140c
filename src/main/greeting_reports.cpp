#include "main/greeting_reports.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "backends/backend_registry.h"
#include "permissions/probe.h"

namespace net = boost::asio;

struct GreetingReports::Probe {
  std::optional<PermissionReport> report;
  // The greetings waiting for it, woken when it answers.
  std::vector<net::steady_timer*> waiters;
};

GreetingReports::GreetingReports(std::chrono::milliseconds patience,
                                 std::function<PermissionReport()> probe)
    : patience_(patience),
      probe_(probe ? std::move(probe) : [] { return probe_permissions(backend_rows()); }) {}

net::awaitable<PermissionReport> GreetingReports::next(DesktopLoop& desktop) {
  auto executor = co_await net::this_coro::executor;
  if (!running_) {
    running_ = std::make_shared<Probe>();
    auto probing = [this, &desktop, probe = running_]() -> net::awaitable<void> {
      auto ask = probe_;
      probe->report = co_await desktop.probe(std::move(ask));
      last_ = probe->report;
      if (running_ == probe) running_.reset();
      for (net::steady_timer* waiter : probe->waiters) waiter->cancel();
    };
    net::co_spawn(executor, std::move(probing), net::detached);
  }
  const std::shared_ptr<Probe> probe = running_;
  net::steady_timer wake(executor);
  probe->waiters.push_back(&wake);
  // Without an earlier answer to fall back on, the greeting waits for this one.
  while (!probe->report) {
    wake.expires_at(last_ ? std::chrono::steady_clock::now() + patience_
                          : net::steady_timer::time_point::max());
    auto [ec] = co_await wake.async_wait(net::as_tuple(net::use_awaitable));
    if (!ec && last_) break;  // out of patience
  }
  std::erase(probe->waiters, &wake);
  co_return probe->report ? *probe->report : *last_;
}
