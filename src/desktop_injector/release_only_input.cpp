#include "desktop_injector/release_only_input.h"

namespace {

constexpr const char* kStopped =
    "simulating input failed: (input has stopped: the stub is shutting down)";

class ReleaseOnlyInput final : public InputLayer {
 public:
  explicit ReleaseOnlyInput(std::unique_ptr<InputLayer> layer) : layer_(std::move(layer)) {}

  Result<DisplaySize> main_display_size() override { return fail(kStopped); }
  Result<void> move_to(int /*x*/, int /*y*/) override { return fail(kStopped); }
  Result<void> button(int button, bool down) override {
    if (down) return fail(kStopped);
    return layer_->button(button, false);
  }
  Result<void> click(int /*button*/) override { return fail(kStopped); }
  Result<void> key(KeyTarget target, bool down) override {
    if (down) return fail(kStopped);
    return layer_->key(target, false);
  }
  Result<void> key_code(int keycode, bool down) override {
    if (down) return fail(kStopped);
    return layer_->key_code(keycode, false);
  }
  Result<std::optional<std::chrono::milliseconds>> type_character(char32_t /*c*/) override {
    return fail(kStopped);
  }
  // Undoing a binding changes the keyboard back, as a release does.
  Result<std::chrono::milliseconds> unbind_text_keys(bool now) override {
    return layer_->unbind_text_keys(now);
  }

 private:
  std::unique_ptr<InputLayer> layer_;
};

}  // namespace

std::unique_ptr<InputLayer> release_only(std::unique_ptr<InputLayer> layer) {
  return std::make_unique<ReleaseOnlyInput>(std::move(layer));
}
