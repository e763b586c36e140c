#pragma once
// The thread that owns an injector, as the injector's own parts use it: the desktop loop, which
// makes every call, is where work the injector starts itself runs (a grant taken back, seen on
// another thread) and where the desktop's connection is read.

#include <functional>

class InjectorOwner {
 public:
  virtual ~InjectorOwner() = default;
  /// Runs `work` on the owner's thread, after what is queued there.
  virtual void post(std::function<void()> work) = 0;
  /// Calls `readable` on the owner's thread whenever `fd` has something to read, until it
  /// returns false or the owner stops. The descriptor stays the caller's, open until then.
  virtual void watch_readable(int fd, std::function<bool()> readable) = 0;
  /// Whether the calling thread is the owner's.
  [[nodiscard]] virtual bool on_owner_thread() const noexcept = 0;
};
