#pragma once
// A string or number the reader assembles from the parser's pieces, copying only when it must.

#include <forward_list>
#include <functional>
#include <string>
#include <string_view>

#include "wire/wire_reader.h"

namespace wire {

/// A view into the message while its pieces follow each other there; once an escape's piece (from
/// the parser's own buffer, gone after the call) or a piece elsewhere arrives, a copy among the
/// Reading's copies.
class GatheredText {
 public:
  void append(std::string_view piece, std::string_view message,
              std::forward_list<std::string>& copies) {
    if (copy_ == nullptr) {
      const std::less<const char*> before;
      const bool inside = !before(piece.data(), message.data()) &&
                          !before(message.data() + message.size(), piece.data() + piece.size());
      if (inside && (view_.empty() || piece.data() == view_.data() + view_.size())) {
        view_ = view_.empty() ? piece : std::string_view(view_.data(), view_.size() + piece.size());
        return;
      }
      copy_ = &copies.emplace_front(view_);
    }
    *copy_ += piece;
    view_ = *copy_;
  }
  /// Puts the text into `value` and starts the next one.
  void take(Scalar& value) {
    value.text = view_;
    value.copy = copy_;
    clear();
  }
  [[nodiscard]] std::string_view view() const { return view_; }
  /// Starts the next text, dropping this one's copy: nobody keeps its view. Only one text is
  /// gathered at a time, so its copy is the newest.
  void drop(std::forward_list<std::string>& copies) {
    if (copy_ != nullptr) copies.pop_front();
    clear();
  }

 private:
  void clear() {
    view_ = {};
    copy_ = nullptr;
  }

  std::string_view view_;
  std::string* copy_ = nullptr;
};

}  // namespace wire
