#pragma once
// One text being typed, as steps its owner takes one at a time: between two steps, whatever else
// the owner has to do (another page's key, move or text) takes its turn, and a pause is the
// owner's to wait out (a timer on the desktop loop; a sleep in a test).

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <variant>

#include "injector/injector.h"
#include "support/error.h"

class TextTypist {
 public:
  /// Waits until then before the next step; a stop may end the wait early.
  struct Pause {
    std::chrono::steady_clock::time_point until;
  };
  /// Lets others in, then takes the next step.
  struct Yield {};
  /// The text is over: typed, stopped (success too) or failed; nothing stays bound.
  using Done = Result<void>;
  using Step = std::variant<Pause, Yield, Done>;

  /// For `characters` as characters_to_type gives them. The text stops before its next
  /// character once `stop` is requested or a release_all or shutdown began after this.
  TextTypist(Injector& injector, std::u32string characters, std::stop_token stop);

  /// Types at most one character, or undoes what typing changed once the text is over.
  Step step();

 private:
  enum class Phase { Begin, Typing, Ending };
  [[nodiscard]] bool interrupted() const;

  Injector& injector_;
  std::u32string characters_;
  std::stop_token stop_;
  std::uint64_t began_;
  Phase phase_ = Phase::Begin;
  std::size_t next_ = 0;
  Result<void> outcome_{};
};
