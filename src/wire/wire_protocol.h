#pragma once
// The JSON messages between page and stub: decoded Inbound values and encoded Outbound ones.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "injector/injector.h"
#include "permissions/permission_report.h"
#include "support/error.h"
#include "support/version.h"

inline constexpr std::string_view kProtocolVersion = kStubVersion;

enum class ClipKind : std::uint8_t { Text };

struct MouseMove {
  float x;
  float y;
  std::optional<std::int64_t> t;
  friend bool operator==(const MouseMove&, const MouseMove&) = default;
};
struct MouseButton {
  PointerButton button;
  bool down;
  float x;
  float y;
  std::optional<std::int64_t> t;
  friend bool operator==(const MouseButton&, const MouseButton&) = default;
};
struct MouseWheel {
  float dx = 0.0F;
  float dy = 0.0F;
  float x;
  float y;
  std::optional<std::int64_t> t;
  friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
};
struct Key {
  std::uint32_t usage;
  bool down;
  KeyMods mods;
  std::optional<std::int64_t> t;
  friend bool operator==(const Key&, const Key&) = default;
};
struct ClipSet {
  ClipKind kind2;
  std::string data;
  friend bool operator==(const ClipSet&, const ClipSet&) = default;
};
struct ClipRequest {
  friend bool operator==(const ClipRequest&, const ClipRequest&) = default;
};
struct ReleaseAll {
  friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
};
struct RequestPermissions {
  friend bool operator==(const RequestPermissions&, const RequestPermissions&) = default;
};

struct TypeText {
  std::string text;
  friend bool operator==(const TypeText&, const TypeText&) = default;
};

/// Declaration order is the tag order ("rc-mouse-move" ... "rc-request-permissions", "rc-type"):
/// a new message goes last, so that the array forms keep their indices.
using Inbound = std::variant<MouseMove, MouseButton, MouseWheel, Key, ClipSet, ClipRequest,
                             ReleaseAll, RequestPermissions, TypeText>;

/// Decodes one text message. The error's message is the one-line description the session logs.
Result<Inbound> parse_inbound(std::string_view text);

namespace outbound {
struct Hello {
  PermissionReport permissions;
};
struct ClipValue {
  std::string data;
};
struct Permissions {
  PermissionReport permissions;
};
struct Error {
  std::string code;
  std::string message;
};
}  // namespace outbound

using Outbound =
    std::variant<outbound::Hello, outbound::ClipValue, outbound::Permissions, outbound::Error>;

/// Compact JSON with the members in their fixed order. Cannot fail.
std::string encode_outbound(const Outbound& message);
