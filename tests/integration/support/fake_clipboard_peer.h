#pragma once
// Scripted clipboard peers on X connections of their own: a clipboard manager, for tests of the
// hand-over a clipboard owner makes when it goes away, and an owner that misbehaves in ways xclip
// cannot. xclip plays every other clipboard role in the tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace testing_support {

class FakeClipboardManager {
 public:
  enum class Mode {
    Save,              // fetches UTF8_STRING with a plain conversion, then confirms SAVE_TARGETS
    SaveWithMultiple,  // fetches TARGETS and UTF8_STRING in one MULTIPLE conversion
    NeverAnswer,       // takes the SAVE_TARGETS request and never replies
  };

  /// Owns CLIPBOARD_MANAGER on `display` and serves until destroyed. Throws std::runtime_error
  /// when it cannot connect or take the selection.
  FakeClipboardManager(const std::string& display, Mode mode);
  ~FakeClipboardManager();
  FakeClipboardManager(const FakeClipboardManager&) = delete;
  FakeClipboardManager& operator=(const FakeClipboardManager&) = delete;

  /// The text saved from the owner, once the manager has fetched it; nullopt at the deadline.
  std::optional<std::string> wait_for_saved(std::chrono::milliseconds deadline);
  /// The targets the owner listed for TARGETS inside the MULTIPLE conversion, one name a line.
  std::string targets_seen() const;
  /// How many SAVE_TARGETS requests arrived.
  int save_requests() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

/// Owns CLIPBOARD and answers UTF8_STRING (and nothing else) with an INCR transfer of ASCII text
/// made up as it goes, so it holds no more than one piece however much it sends.
class FakeClipboardOwner {
 public:
  struct Script {
    std::size_t piece_bytes = 1 << 20;
    std::size_t total_bytes = 0;        // the empty piece that ends the transfer comes after these
    std::chrono::milliseconds pause{};  // between the requestor taking a piece and the next one
    std::uint32_t announced = 0;        // the lower bound of the size the INCR value states
  };
  /// Owns CLIPBOARD on `display` once this returns, and serves until destroyed. Throws
  /// std::runtime_error when it cannot connect or take the selection.
  FakeClipboardOwner(const std::string& display, Script script);
  ~FakeClipboardOwner();
  FakeClipboardOwner(const FakeClipboardOwner&) = delete;
  FakeClipboardOwner& operator=(const FakeClipboardOwner&) = delete;

  /// Bytes written in pieces so far, over all requestors.
  [[nodiscard]] std::size_t bytes_sent() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace testing_support
