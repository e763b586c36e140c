#pragma once
#include "injector/injector.h"

/// Injects nothing: logs one event per call (target quorvane_rc_stub::injector) and succeeds.
/// Holds only the stopped flag.
class DryRunInjector final : public Injector {
 public:
  Result<void> mouse_move(float x, float y) override;
  Result<void> mouse_button(PointerButton button, bool down, float x, float y) override;
  Result<void> mouse_wheel(float dx, float dy, float x, float y) override;
  Result<void> key(std::uint32_t hid_usage, bool down, KeyMods mods) override;
  /// Logs the whole text; its characters are then typed as nothing.
  Result<void> begin_text(std::u32string_view characters) override;
  Result<std::optional<std::chrono::milliseconds>> type_character(
      std::u32string_view rest) override;
  [[nodiscard]] std::uint64_t interruptions() const noexcept override { return interruptions_; }
  Result<void> clip_set_text(std::string_view text) override;
  Result<std::string> clip_get_text() override;
  Result<void> release_all() override;
  Result<void> shutdown() override;

 private:
  [[nodiscard]] Result<void> refuse_after_shutdown() const;
  bool stopped_ = false;
  std::uint64_t interruptions_ = 0;
};
