#include "backends/dry_run/dry_run_injector.h"

#include <fmt/format.h>

#include "support/logging.h"

using logging::Level;

namespace {
bool debug_on() { return logging::enabled(Level::Debug, targets::injector); }
}  // namespace

Result<void> DryRunInjector::mouse_move(float x, float y) {
  if (auto refused = refuse_after_shutdown(); !refused) return fail(refused.error());
  logging::emit(Level::Debug, targets::injector, "mouse_move (stub)",
                {{"x", double{x}}, {"y", double{y}}});
  return {};
}

Result<void> DryRunInjector::mouse_button(PointerButton button, bool down, float x, float y) {
  if (auto refused = refuse_after_shutdown(); down && !refused) return fail(refused.error());
  logging::emit(Level::Debug, targets::injector, "mouse_button (stub)",
                {{"button", logging::Display{to_string(button)}},
                 {"down", down},
                 {"x", double{x}},
                 {"y", double{y}}});
  return {};
}

Result<void> DryRunInjector::mouse_wheel(float dx, float dy, float x, float y) {
  if (auto refused = refuse_after_shutdown(); !refused) return fail(refused.error());
  logging::emit(Level::Debug, targets::injector, "mouse_wheel (stub)",
                {{"dx", double{dx}}, {"dy", double{dy}}, {"x", double{x}}, {"y", double{y}}});
  return {};
}

Result<void> DryRunInjector::key(std::uint32_t hid_usage, bool down, KeyMods mods) {
  if (auto refused = refuse_after_shutdown(); down && !refused) return fail(refused.error());
  if (!debug_on()) return {};  // the two texts below are only worth building when written
  const std::string usage = fmt::format("0x{:08x}", hid_usage);
  const std::string mods_text = debug_string(mods);
  logging::emit(Level::Debug, targets::injector, "key (stub)",
                {{"hid_usage", logging::Quoted{usage}},
                 {"down", down},
                 {"mods", logging::Display{mods_text}}});
  return {};
}

Result<void> DryRunInjector::begin_text(std::u32string_view characters) {
  if (auto refused = refuse_after_shutdown(); !refused) return refused;
  logging::emit(Level::Debug, targets::injector, "type_text (stub)",
                {{"chars", std::uint64_t{characters.size()}}});
  return {};
}

Result<std::optional<std::chrono::milliseconds>> DryRunInjector::type_character(
    std::u32string_view /*rest*/) {
  return std::nullopt;
}

Result<void> DryRunInjector::clip_set_text(std::string_view text) {
  logging::emit(Level::Debug, targets::injector, "clip_set_text (stub)",
                {{"len", std::uint64_t{text.size()}}});
  return {};
}

Result<std::string> DryRunInjector::clip_get_text() {
  logging::emit(Level::Debug, targets::injector, "clip_get_text (stub) \u2014 returning empty");
  return std::string{};
}

Result<void> DryRunInjector::release_all() {
  logging::emit(Level::Info, targets::injector, "release_all (stub)");
  ++interruptions_;
  return {};
}

Result<void> DryRunInjector::shutdown() {
  stopped_ = true;
  ++interruptions_;
  return {};
}

Result<void> DryRunInjector::refuse_after_shutdown() const {
  if (stopped_) return fail("input has stopped: the stub is shutting down");
  return {};
}
