// Input: a flag byte, then NUL-separated pieces: the Origin value, the Sec-WebSocket-Origin
// value, then --allowed-origin values. The gate must not crash, must keep the allowlist
// normalised and must admit only what the allowlist holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "wire/origin_gate.h"

namespace {
void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The gate logs every decision; keep the fuzzer's own output readable.
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) ::dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::vector<std::string> pieces;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  for (;;) {
    const auto nul = rest.find('\0');
    pieces.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  OriginHeaders headers;
  if (flags & 1) headers.origin = pieces[0];
  if ((flags & 2) && pieces.size() > 1) headers.sec_websocket_origin = pieces[1];
  const std::vector<std::string> allowed(pieces.begin() + std::min<std::size_t>(2, pieces.size()),
                                         pieces.end());

  const OriginAllowlist allowlist = build_origin_allowlist(allowed);
  for (const std::string& entry : allowlist.entries()) {
    check(!entry.empty(), "empty allowlist entry");
    for (const char c : entry) check(!(c >= 'A' && c <= 'Z'), "upper-case allowlist entry");
    check(entry.front() != ' ' && entry.back() != ' ', "untrimmed allowlist entry");
  }
  if (flags & 4) log_origin_configuration(allowlist, flags & 8);

  const OriginVerdict verdict = judge_origin(headers, allowlist);
  check(check_origin(headers, allowlist, false) == (verdict == OriginVerdict::Admitted),
        "check_origin disagrees with its verdict");
  check(check_origin(headers, allowlist, true), "allow-all refused a handshake");
  if (verdict == OriginVerdict::Admitted) {
    const std::string_view used = headers.origin ? *headers.origin : *headers.sec_websocket_origin;
    const std::string key = lower_trimmed(used);
    check(allowlist.admits(key), "admitted an origin outside the allowlist");
    check(key != "null", "admitted the opaque origin");
  }
  return 0;
}
