#pragma once
// The permission report each greeting carries, probed afresh for it unless the desktop is slow
// to answer: a display that stopped answering holds back no page's greeting.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "main/desktop_loop.h"
#include "permissions/permission_report.h"

/// How long a greeting waits for a fresh probe when an earlier one has answered: a desktop that
/// answers at all answers well within it, even on a loaded machine.
inline constexpr std::chrono::milliseconds kGreetingPatience{250};

/// Lives on the network loop: only its thread calls it.
class GreetingReports {
 public:
  /// `probe` runs on the desktop loop's probe pool; by default it probes the registry's rows.
  explicit GreetingReports(std::chrono::milliseconds patience,
                           std::function<PermissionReport()> probe = {});
  GreetingReports(const GreetingReports&) = delete;
  GreetingReports& operator=(const GreetingReports&) = delete;

  /// A fresh probe's report. When it takes longer than the patience and an earlier probe has
  /// answered, that earlier report, while the probe goes on and its answer serves the next
  /// greeting. Greetings that arrive while a probe runs share it, so a stalled display costs
  /// one waiting probe, not one per connection.
  boost::asio::awaitable<PermissionReport> next(DesktopLoop& desktop);

 private:
  struct Probe;
  const std::chrono::milliseconds patience_;
  const std::function<PermissionReport()> probe_;
  std::optional<PermissionReport> last_;
  std::shared_ptr<Probe> running_;
};
