#include "injector/text_typist.h"

#include <optional>
#include <utility>

using Clock = std::chrono::steady_clock;

TextTypist::TextTypist(Injector& injector, std::u32string characters, std::stop_token stop)
    : injector_(injector),
      characters_(std::move(characters)),
      stop_(std::move(stop)),
      began_(injector.interruptions()) {}

bool TextTypist::interrupted() const {
  return stop_.stop_requested() || injector_.interruptions() != began_;
}

TextTypist::Step TextTypist::step() {
  for (;;) {
    switch (phase_) {
      case Phase::Begin:
        outcome_ = injector_.begin_text(characters_);
        phase_ = Phase::Typing;
        continue;
      case Phase::Typing: {
        if (!outcome_ || next_ == characters_.size() || interrupted()) {
          phase_ = Phase::Ending;
          continue;
        }
        // A character's own events keep the key delay after a page's key event.
        const auto open_at = injector_.keys_open_at();
        if (Clock::now() < open_at) return Pause{open_at};
        auto typed = injector_.type_character(std::u32string_view(characters_).substr(next_));
        if (!typed) {
          outcome_ = fail(
              std::move(typed).error().context(injector_.text_failure(next_, characters_.size())));
          phase_ = Phase::Ending;
          continue;
        }
        // The device has nothing free for this character yet: the same one again, later.
        if (*typed) return Pause{Clock::now() + **typed};
        if (++next_ == characters_.size()) continue;
        const auto pause = injector_.text_pause();
        if (pause.count() == 0) return Yield{};
        return Pause{Clock::now() + pause};
      }
      case Phase::Ending: {
        // What typing changed is undone even after a failure or a stop, each part once it may
        // be.
        auto left = injector_.end_text(false);
        if (!left) {
          if (outcome_) outcome_ = fail(std::move(left).error());
          return Done(std::move(outcome_));
        }
        if (left->count() == 0) return Done(std::move(outcome_));
        return Pause{Clock::now() + *left};
      }
    }
  }
}
