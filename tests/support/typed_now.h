#pragma once
// Types a text on the calling thread, sleeping out the pauses the desktop loop would wait on a
// timer: for tests that drive one injector from one thread.

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <variant>

#include "injector/text_typist.h"

namespace testing_support {

inline Result<void> type_now(Injector& injector, std::u32string characters,
                             std::stop_token stop = {}) {
  TextTypist typist(injector, std::move(characters), stop);
  for (;;) {
    auto step = typist.step();
    if (auto* done = std::get_if<TextTypist::Done>(&step)) return std::move(*done);
    if (auto* later = std::get_if<TextTypist::Pause>(&step)) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait_until(lock, stop, later->until, [] { return false; });
    }
  }
}

}  // namespace testing_support
