#pragma once
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/// The normalised (trimmed, ASCII lower-case) origins allowed to open a session. Immutable.
class OriginAllowlist {
 public:
  explicit OriginAllowlist(std::set<std::string, std::less<>> origins)
      : origins_(std::move(origins)) {}
  [[nodiscard]] bool admits(std::string_view normalised_origin) const {
    return origins_.contains(normalised_origin);
  }
  /// Entries in ascending byte order.
  [[nodiscard]] const std::set<std::string, std::less<>>& entries() const { return origins_; }

 private:
  std::set<std::string, std::less<>> origins_;
};

/// The built-in origins plus each --allowed-origin value, trimmed and lower-cased; empty values
/// add nothing.
OriginAllowlist build_origin_allowlist(const std::vector<std::string>& allowed_origin);

/// Logs the allowlist (or the allow-all warning) once at start-up.
void log_origin_configuration(const OriginAllowlist& allowlist, bool allow_all_origins);

/// The two origin headers of an upgrade request, as received; empty when absent.
struct OriginHeaders {
  std::optional<std::string_view> origin;                // first `Origin`
  std::optional<std::string_view> sec_websocket_origin;  // first `Sec-WebSocket-Origin`
};

/// Why a handshake is admitted or refused; each refusal has its own log line.
enum class OriginVerdict : std::uint8_t {
  Admitted,
  NoUsableHeader,  // neither header, or the chosen one is not visible ASCII (tab allowed)
  NotAllowed,      // empty, "null", or not in the allowlist
};

/// The decision of check_origin for a gate that does check, without logging it.
OriginVerdict judge_origin(const OriginHeaders& headers, const OriginAllowlist& allowlist);

/// Decides one handshake and logs the decision. True admits it.
bool check_origin(const OriginHeaders& headers, const OriginAllowlist& allowlist, bool allow_all);

/// What a refused client receives, byte for byte.
inline constexpr std::string_view kOriginRejectedResponse =
    "HTTP/1.1 403 Forbidden\r\n\r\nrc-stub: origin not allowed\n";
