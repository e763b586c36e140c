#include "wire/host_gate.h"

#include <fmt/format.h>

#include <algorithm>

#include "support/logging.h"

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    const auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(x) == lower(y);
  });
}

}  // namespace

bool host_names_this_stub(std::optional<std::string_view> host, std::uint16_t port) {
  if (!host) return false;
  const std::string suffix = fmt::format(":{}", port);
  if (!host->ends_with(suffix)) return false;
  const std::string_view name = host->substr(0, host->size() - suffix.size());
  return name == "127.0.0.1" || name == "[::1]" || equals_ignoring_ascii_case(name, "localhost");
}

bool check_host(std::optional<std::string_view> host, std::uint16_t port) {
  if (host_names_this_stub(host, port)) return true;
  if (host) {
    logging::emit(logging::Level::Warn, targets::stub,
                  "ws upgrade rejected: Host header does not name this stub",
                  {{"host", logging::Display{*host}}});
  } else {
    logging::emit(logging::Level::Warn, targets::stub,
                  "ws upgrade rejected: no Host header present");
  }
  return false;
}

std::string host_rejected_response(std::uint16_t port) {
  return fmt::format(
      "HTTP/1.1 403 Forbidden\r\n\r\nrc-stub: host not allowed: the Host header must be "
      "127.0.0.1:{0}, localhost:{0} or [::1]:{0}\n",
      port);
}
