#include "wire/origin_gate.h"

#include <array>

#include "support/logging.h"

namespace {

// The hosted application that drives the stub, bare and www host, with and
// without the explicit default port.
constexpr std::array<std::string_view, 4> kBuiltInOrigins{
    "https://quorvane.app",
    "https://www.quorvane.app",
    "https://quorvane.app:443",
    "https://www.quorvane.app:443",
};

// UTF-8 encodings of the Unicode White_Space characters outside ASCII.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white-space character at the start (or end) of `s`, 0 if there
// is none.
template <bool AtEnd>
std::size_t space_length(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(AtEnd ? s.back() : s.front())) return 1;
  auto matches = [&](std::string_view w) { return AtEnd ? s.ends_with(w) : s.starts_with(w); };
  for (std::string_view w : kWideSpaces) {
    if (matches(w)) return w.size();
  }
  return 0;
}

std::string_view trim(std::string_view s) {
  while (std::size_t n = space_length<false>(s)) s.remove_prefix(n);
  while (std::size_t n = space_length<true>(s)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Header values that are not visible ASCII (tab allowed) cannot be read as text
// at all.
bool is_usable_header_value(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_null_origin(std::string_view origin) {
  return origin.size() == 4 && ascii_lower(origin) == "null";
}

}  // namespace

OriginAllowlist build_origin_allowlist(const std::vector<std::string>& allowed_origin) {
  std::set<std::string, std::less<>> origins(kBuiltInOrigins.begin(), kBuiltInOrigins.end());
  for (const std::string& value : allowed_origin) {
    const std::string_view trimmed = trim(value);
    if (trimmed.empty()) continue;
    origins.insert(ascii_lower(trimmed));
  }
  return OriginAllowlist(std::move(origins));
}

void log_origin_configuration(const OriginAllowlist& allowlist, bool allow_all_origins) {
  if (allow_all_origins) {
    logging::emit(logging::Level::Warn, targets::stub,
                  "--allow-all-origins is set: WebSocket Origin checks are "
                  "DISABLED. Any local "
                  "process or web page can drive the helper. Do NOT use this "
                  "in production.");
    return;
  }
  std::string message = "Origin allowlist: ";
  bool first = true;
  for (const std::string& entry : allowlist.entries()) {  // std::set: ascending byte order
    if (!first) message += ", ";
    first = false;
    message += entry;
  }
  logging::emit(logging::Level::Info, targets::stub, message);
}

OriginVerdict judge_origin(const OriginHeaders& headers, const OriginAllowlist& allowlist) {
  // A present but unreadable Origin does not fall back to Sec-WebSocket-Origin.
  const std::optional<std::string_view> value =
      headers.origin ? headers.origin : headers.sec_websocket_origin;
  if (!value || !is_usable_header_value(*value)) return OriginVerdict::NoUsableHeader;
  const std::string_view trimmed = trim(*value);
  // An opaque origin ("null") is shared by every sandboxed page and local file: never trust it.
  if (trimmed.empty() || is_null_origin(trimmed)) return OriginVerdict::NotAllowed;
  return allowlist.admits(ascii_lower(trimmed)) ? OriginVerdict::Admitted
                                                : OriginVerdict::NotAllowed;
}

bool check_origin(const OriginHeaders& headers, const OriginAllowlist& allowlist, bool allow_all) {
  if (allow_all) {
    logging::emit(logging::Level::Debug, targets::stub, "ws upgrade accepted (allow-all-origins)");
    return true;
  }
  // The log shows the value as received, before trimming and lower-casing.
  const std::string_view received =
      headers.origin.value_or(headers.sec_websocket_origin.value_or(std::string_view{}));
  switch (judge_origin(headers, allowlist)) {
    case OriginVerdict::Admitted:
      logging::emit(logging::Level::Info, targets::stub, "ws upgrade from origin",
                    {{"origin", logging::Display{received}}});
      return true;
    case OriginVerdict::NoUsableHeader:
      logging::emit(logging::Level::Error, targets::stub,
                    "ws upgrade rejected: no Origin header present");
      return false;
    case OriginVerdict::NotAllowed:
      logging::emit(logging::Level::Warn, targets::stub,
                    "ws upgrade rejected: origin not in allowlist",
                    {{"origin", logging::Display{received}}});
      return false;
  }
  return false;
}
