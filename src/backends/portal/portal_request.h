#pragma once
// The desktop portal's request pattern, as plain values: the object paths a request and a session
// will have, and the option dictionaries each call of the remote-desktop session takes. The D-Bus
// code turns these into messages; nothing here talks to a bus.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace portal {

inline constexpr std::string_view kService = "org.freedesktop.portal.Desktop";
inline constexpr std::string_view kObject = "/org/freedesktop/portal/desktop";
inline constexpr std::string_view kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
inline constexpr std::string_view kScreenCast = "org.freedesktop.portal.ScreenCast";
inline constexpr std::string_view kRequest = "org.freedesktop.portal.Request";
inline constexpr std::string_view kSession = "org.freedesktop.portal.Session";

/// SelectDevices' device types, and ScreenCast's source type for whole monitors.
inline constexpr std::uint32_t kKeyboard = 1;
inline constexpr std::uint32_t kPointer = 2;
inline constexpr std::uint32_t kMonitorSource = 1;
/// persist_mode: kept until the user revokes it (portal version 2 and later).
inline constexpr std::uint32_t kPersistUntilRevoked = 2;

/// One value of an a{sv} option dictionary: the types the remote-desktop calls use.
using OptionValue = std::variant<std::uint32_t, bool, std::string>;
using Options = std::vector<std::pair<std::string, OptionValue>>;

/// The sender part of a portal object path: the bus's unique name without its ':' and with every
/// '.' made '_' (":1.42" gives "1_42").
std::string sender_component(std::string_view unique_name);
/// Where the Response of a request made with `token` will be signalled; known before the call,
/// so that the signal is subscribed to before it can be sent.
std::string request_path(std::string_view unique_name, std::string_view token);
/// The session object CreateSession with `session_token` makes.
std::string session_path(std::string_view unique_name, std::string_view token);

/// A handle token no other call of this process has used: a D-Bus path element (letters, digits
/// and '_').
std::string next_token(std::string_view kind);

Options create_session_options(std::string_view token, std::string_view session_token);
/// Keyboard and pointer; on a portal of version 2 or later, persistence until revoked, and the
/// grant kept from an earlier session when there is one.
Options select_devices_options(std::string_view token, std::uint32_t portal_version,
                               const std::optional<std::string>& restore_token);
/// Every monitor, as one stream each.
Options select_sources_options(std::string_view token);
Options start_options(std::string_view token);

/// What Start's `devices` leave out of what was asked (keyboard and pointer), as words
/// ("keyboard", "pointer", "keyboard and pointer"); empty when both were granted.
std::string missing_devices(std::uint32_t devices);

/// What a refused Notify call says about the session behind it.
enum class SessionLoss : std::uint8_t {
  None,     // nothing: the call failed, the session may still serve
  Streams,  // its screen-cast streams are gone (mutter dropped them)
  Devices,  // the session's devices are gone (the compositor's session ended)
};
SessionLoss loss_in_error(std::string_view error_name, std::string_view message);

/// What a Response's code means for the request.
enum class ResponseCode : std::uint32_t { Success = 0, Cancelled = 1, Other = 2 };
/// The words a log or an error says for a response code.
std::string_view describe(std::uint32_t response);

}  // namespace portal
