#pragma once
// The keyboard a virtual keyboard announces: a US layout compiled with xkbcommon, and our own
// record of its state. The compositor does not derive modifiers from a virtual keyboard's keys,
// so the state we keep here is what we tell it after each key.

#include <cstdint>
#include <memory>
#include <utility>

#include "support/error.h"

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

/// The serialised modifier state, as the virtual keyboard's `modifiers` request takes it.
struct ModifierMasks {
  std::uint32_t depressed = 0;
  std::uint32_t latched = 0;
  std::uint32_t locked = 0;
  std::uint32_t group = 0;
  friend bool operator==(const ModifierMasks&, const ModifierMasks&) = default;
};

/// A file descriptor closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  [[nodiscard]] int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class UsKeymap {
 public:
  /// Compiles the evdev rules' pc105 model with the us layout, ignoring the XKB_DEFAULT_*
  /// environment so that a usage means the same key on every host.
  static Result<UsKeymap> compile();

  /// The keymap as text in a fresh sealed memory file, and its size including the final NUL, for
  /// the virtual keyboard's `keymap` request.
  [[nodiscard]] Result<std::pair<UniqueFd, std::uint32_t>> keymap_file() const;

  /// Records a press or release of a Linux key code. Returns the modifier masks afterwards.
  ModifierMasks update(std::uint32_t evdev_key, bool down);
  /// Forgets every pressed key: the state of a keyboard with nothing held.
  void reset();

 private:
  struct Free {
    void operator()(xkb_context* p) const noexcept;
    void operator()(xkb_keymap* p) const noexcept;
    void operator()(xkb_state* p) const noexcept;
  };
  UsKeymap() = default;
  ModifierMasks masks() const;

  std::unique_ptr<xkb_context, Free> context_;
  std::unique_ptr<xkb_keymap, Free> keymap_;
  std::unique_ptr<xkb_state, Free> state_;
};
