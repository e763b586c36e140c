#pragma once
// A browser that has not been granted access to this host's loopback opens the TCP connection
// and closes it again without sending a request. The user sees a page that cannot connect; this
// line is their only clue.

#include <chrono>

/// Logs the INFO line for a connection that left without a request: the first time, then at most
/// once a minute. Safe from any thread.
void notice_quiet_peer();

/// The rate limit itself: true when a notice at `now` is due, given the notices before it.
class NoticeLimiter {
 public:
  explicit NoticeLimiter(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  bool due(std::chrono::steady_clock::time_point now);

 private:
  std::chrono::steady_clock::duration interval_;
  bool noticed_ = false;
  std::chrono::steady_clock::time_point last_{};
};
