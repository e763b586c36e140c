#pragma once
// A page that reaches the stub through a name of the attacker's (DNS rebinding) sends that name
// in Host. Only the three names a browser uses for this stub pass, compared as text: no name is
// ever resolved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

/// True for "127.0.0.1:PORT", "localhost:PORT" in any case and "[::1]:PORT", PORT being `port`
/// in decimal without leading zeros. A missing Host is refused.
bool host_names_this_stub(std::optional<std::string_view> host, std::uint16_t port);

/// Decides one handshake's Host and logs a refusal. True admits it.
bool check_host(std::optional<std::string_view> host, std::uint16_t port);

/// What a client refused for its Host receives, byte for byte.
std::string host_rejected_response(std::uint16_t port);
