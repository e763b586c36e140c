// Any text: parse_inbound must not crash, must describe a refusal on one line, must accept only
// what the JSON reader accepts, and a clipboard text must survive the reply encoding.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/wire_protocol.h"

namespace {
void check(bool ok, const char* what) {
  if (!ok) {
    __builtin_printf("invariant broken: %s\n", what);
    std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = parse_inbound(text);
  if (!decoded) {
    const std::string& message = decoded.error().message;
    check(!message.empty(), "empty error description");
    check(message.find('\n') == std::string::npos, "error description spans lines");
    return 0;
  }
  boost::json::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  check(!ec, "decoded a text the JSON reader refuses");
  check(value.is_object() || value.is_array(), "decoded a top-level scalar");

  if (const auto* set = std::get_if<ClipSet>(&*decoded)) {
    std::string reply = encode_outbound(outbound::ClipValue{set->data});
    reply.replace(reply.find("rc-clip-value"), 13, "rc-clip-set");
    const auto again = parse_inbound(reply);
    check(again && std::get_if<ClipSet>(&*again) && std::get<ClipSet>(*again).data == set->data,
          "clipboard text changed through encode and decode");
  }
  return 0;
}
