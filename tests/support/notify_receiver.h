#pragma once
// The service manager's side of readiness notification: a datagram socket that the stub's
// NOTIFY_SOCKET names, either in the abstract namespace ("@name") or as a file.

#include <chrono>
#include <optional>
#include <string>

namespace testing_support {

class NotifyReceiver {
 public:
  enum class Kind { Abstract, Path };
  explicit NotifyReceiver(Kind kind = Kind::Abstract);
  ~NotifyReceiver();
  NotifyReceiver(const NotifyReceiver&) = delete;
  NotifyReceiver& operator=(const NotifyReceiver&) = delete;

  /// The value for NOTIFY_SOCKET.
  [[nodiscard]] const std::string& name() const { return name_; }
  /// The next datagram, or nullopt when none arrives within `deadline`.
  [[nodiscard]] std::optional<std::string> next(
      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  int fd_ = -1;
  std::string name_;
  std::string dir_;
};

}  // namespace testing_support
