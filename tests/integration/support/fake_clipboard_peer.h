#pragma once
// A scripted clipboard manager on its own X connection, for tests of the hand-over a clipboard
// owner makes when it goes away. xclip plays every other clipboard role in the tests.

#include <chrono>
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

}  // namespace testing_support
