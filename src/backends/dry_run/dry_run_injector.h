#pragma once
#include <atomic>

#include "injector/injector.h"

/// Injects nothing: logs one event per call (target quorvane_rc_stub::injector) and succeeds.
/// Holds only the stopped flag, so any number of sessions may call it at once.
class DryRunInjector final : public Injector {
 public:
  /// The input calls never wait: under either Waiting they are made.
  Result<Injected> mouse_move(float x, float y, Waiting waiting) override;
  Result<Injected> mouse_button(PointerButton button, bool down, float x, float y,
                                Waiting waiting) override;
  Result<Injected> mouse_wheel(float dx, float dy, float x, float y, Waiting waiting) override;
  Result<Injected> key(std::uint32_t hid_usage, bool down, KeyMods mods, Waiting waiting) override;
  Result<void> type_text(std::u32string_view characters, std::stop_token stop) override;
  Result<void> clip_set_text(std::string_view text) override;
  Result<std::string> clip_get_text() override;
  Result<void> release_all() override;
  Result<void> shutdown() override;

 private:
  [[nodiscard]] Result<void> refuse_after_shutdown() const;
  std::atomic<bool> stopped_{false};
};
