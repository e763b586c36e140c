#include "backends/portal/portal_request.h"

#include <fmt/format.h>

#include <atomic>

namespace portal {

std::string sender_component(std::string_view unique_name) {
  if (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string out(unique_name);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

std::string request_path(std::string_view unique_name, std::string_view token) {
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender_component(unique_name),
                     token);
}

std::string session_path(std::string_view unique_name, std::string_view token) {
  return fmt::format("/org/freedesktop/portal/desktop/session/{}/{}", sender_component(unique_name),
                     token);
}

std::string next_token(std::string_view kind) {
  // A process-wide counter keeps tokens unique across sessions, re-asks included; the kind makes
  // the portal's own logs readable.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("qrs_{}_{}", kind, counter.fetch_add(1) + 1);
}

Options create_session_options(std::string_view token, std::string_view session_token) {
  return {{"handle_token", std::string(token)},
          {"session_handle_token", std::string(session_token)}};
}

Options select_devices_options(std::string_view token, std::uint32_t portal_version,
                               const std::optional<std::string>& restore_token) {
  Options options{{"handle_token", std::string(token)}, {"types", kKeyboard | kPointer}};
  if (portal_version >= 2) {
    options.emplace_back("persist_mode", kPersistUntilRevoked);
    if (restore_token && !restore_token->empty()) {
      options.emplace_back("restore_token", *restore_token);
    }
  }
  return options;
}

Options select_sources_options(std::string_view token) {
  return {{"handle_token", std::string(token)}, {"types", kMonitorSource}, {"multiple", true}};
}

Options start_options(std::string_view token) { return {{"handle_token", std::string(token)}}; }

std::string missing_devices(std::uint32_t devices) {
  const bool keyboard = (devices & kKeyboard) != 0;
  const bool pointer = (devices & kPointer) != 0;
  if (keyboard && pointer) return {};
  if (keyboard) return "pointer";
  if (pointer) return "keyboard";
  return "keyboard and pointer";
}

SessionLoss loss_in_error(std::string_view error_name, std::string_view message) {
  // The portal (and mutter behind it) name a stream they no longer have so; mutter 48 drops a
  // session's streams when the monitors change and says nothing else.
  if (message.find("Unknown stream") != std::string_view::npos) return SessionLoss::Streams;
  // Notify* are methods of the portal's own object, which is always there: an object or method
  // unknown is the session behind it (the compositor's), gone. The portal frontend calls a
  // session it no longer has invalid.
  if (error_name == "org.freedesktop.DBus.Error.UnknownObject" ||
      error_name == "org.freedesktop.DBus.Error.UnknownMethod" ||
      error_name == "org.freedesktop.DBus.Error.UnknownInterface" ||
      message.find("Invalid session") != std::string_view::npos ||
      message.find("No such interface") != std::string_view::npos ||
      message.find("No such object") != std::string_view::npos) {
    return SessionLoss::Devices;
  }
  return SessionLoss::None;
}

std::string_view describe(std::uint32_t response) {
  switch (response) {
    case 0:
      return "granted";
    case 1:
      return "refused by the user";
    default:
      return "ended by the portal";
  }
}

}  // namespace portal
