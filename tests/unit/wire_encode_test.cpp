// What the stub writes to a page: its greeting, permission reports, errors and clip values.
#include <gtest/gtest.h>

#include <string>

#include "wire/wire_protocol.h"
#include "wire_decode_as.h"

namespace {

using wire_test::decode_as;

PermissionReport x11_ready() {
  PermissionReport report;
  report.x11_inject = true;
  return report;
}

TEST(WireEncode, Greeting) {
  EXPECT_EQ(
      encode_outbound(outbound::Hello{x11_ready()}),
      R"({"kind":"rc-hello","version":"0.2.2","caps":["mouse","keyboard","clipboard","text"],)"
      R"("permissions":{"accessibility":null,"input_monitoring":null,"x11_inject":true,)"
      R"("windows_input":null,"os":"linux"}})");
}

TEST(WireEncode, PermissionsAndError) {
  PermissionReport blocked;
  blocked.x11_inject = false;
  EXPECT_EQ(encode_outbound(outbound::Permissions{blocked}),
            R"({"kind":"rc-permissions","permissions":{"accessibility":null,)"
            R"("input_monitoring":null,"x11_inject":false,"windows_input":null,"os":"linux"}})");
  EXPECT_EQ(encode_outbound(outbound::Error{"inject_failed", "xdo \"key\" failed\n"}),
            R"({"kind":"rc-error","code":"inject_failed","message":"xdo \"key\" failed\n"})");
}

TEST(WireEncode, ClipValueEscaping) {
  struct Case {
    std::string data;
    std::string json;
  };
  const Case cases[] = {
      {"hello", R"("hello")"},
      {"say \"hi\"\nand caf\xC3\xA9", R"("say \"hi\"\nand caf)"
                                      "\xC3\xA9\""},
      {"\\ \b\f\r\t", R"("\\ \b\f\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(encode_outbound(outbound::ClipValue{c.data}),
              R"({"kind":"rc-clip-value","kind2":"text","data":)" + c.json + "}");
  }
}

// What the stub writes, the page's side reads back: a clip value survives as a
// clip-set text.
TEST(WireEncode, ClipTextRoundTrips) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  all += "\xC3\xA9\xF0\x9F\x98\x80";
  std::string reply = encode_outbound(outbound::ClipValue{all});
  reply.replace(reply.find("rc-clip-value"), 13, "rc-clip-set");
  EXPECT_EQ(decode_as<ClipSet>(reply).data, all);
}

}  // namespace
