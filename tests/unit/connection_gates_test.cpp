// The decisions made about a connection before its session starts: Host, frame sizes, and how
// often a silent page is reported.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/frame_limit.h"
#include "main/quiet_peer_notice.h"
#include "wire/host_gate.h"

using namespace std::chrono_literals;

namespace {

TEST(HostGate, AdmitsOnlyTheThreeLoopbackNamesWithTheBoundPort) {
  struct Case {
    std::optional<std::string_view> host;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8765", true},
      {"localhost:8765", true},
      {"LocalHost:8765", true},
      {"LOCALHOST:8765", true},
      {"[::1]:8765", true},
      {std::nullopt, false},
      {"", false},
      {"127.0.0.1", false},  // a browser always names the port for 8765
      {"localhost", false},
      {"127.0.0.1:8766", false},   // another port
      {"127.0.0.1:08765", false},  // same number, other text
      {"127.0.0.1:876", false},
      {"127.0.0.1:87650", false},
      {"127.0.0.1.:8765", false},
      {"127.1:8765", false},  // resolves to loopback, but is not compared that way
      {"0x7f000001:8765", false},
      {"[::ffff:127.0.0.1]:8765", false},
      {"[0:0:0:0:0:0:0:1]:8765", false},
      {"::1:8765", false},
      {"evil.example:8765", false},  // DNS rebinding: the attacker's name
      {"localhost.evil.example:8765", false},
      {"127.0.0.1:8765.evil.example", false},
      {"evil.example:8765@127.0.0.1:8765", false},
      {" 127.0.0.1:8765", false},
      {"127.0.0.1:8765 ", false},
      {"localhost:8765\t", false},
      {"l\xC3\xB6"
       "calhost:8765",
       false},
      {std::string_view("127.0.0.1:8765\0", 15), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_names_this_stub(c.host, 8765), c.admitted) << (c.host ? *c.host : "(absent)");
  }
  EXPECT_TRUE(host_names_this_stub("localhost:1", 1));
  EXPECT_TRUE(host_names_this_stub("[::1]:65535", 65535));
  EXPECT_FALSE(host_names_this_stub("localhost:65535", 1));
}

TEST(HostGate, RefusalSaysWhatTheHostMustBe) {
  EXPECT_EQ(host_rejected_response(8765),
            "HTTP/1.1 403 Forbidden\r\n\r\nrc-stub: host not allowed: the Host header must be "
            "127.0.0.1:8765, localhost:8765 or [::1]:8765\n");
}

// A client frame header: FIN and opcode, the mask bit and length, the extended length, a mask key.
std::string frame_header(std::uint64_t payload, bool masked = true, std::uint8_t opcode = 0x2) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  const char mask_bit = masked ? '\x80' : '\0';
  if (payload < 126) {
    h.push_back(static_cast<char>(mask_bit | static_cast<char>(payload)));
  } else if (payload <= 0xFFFF) {
    h.push_back(static_cast<char>(mask_bit | 126));
    for (int shift = 8; shift >= 0; shift -= 8) h.push_back(static_cast<char>(payload >> shift));
  } else {
    h.push_back(static_cast<char>(mask_bit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>(payload >> shift));
  }
  if (masked) h.append("\x11\x22\x33\x44", 4);
  return h;
}

// Feeds `bytes` in pieces of `step` bytes; true when every piece was accepted.
bool feed_in_steps(FrameSizeWatch& watch, const std::string& bytes, std::size_t step) {
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    if (!watch.feed(reinterpret_cast<const unsigned char*>(bytes.data() + at), n)) return false;
  }
  return true;
}

TEST(FrameSizeWatch, FindsEveryHeaderHoweverTheBytesAreSplit) {
  constexpr std::uint64_t kLimit = 300;  // small stand-in, so payloads can be sent in full
  struct Case {
    const char* name;
    std::string stream;
    bool accepted;
  };
  const auto payload = [](std::uint64_t n) { return std::string(n, 'x'); };
  const std::vector<Case> cases = {
      {"limit exactly, 16-bit length", frame_header(300) + payload(300), true},
      {"one above, 16-bit length", frame_header(301), false},
      {"small then too large", frame_header(5) + payload(5) + frame_header(301), false},
      {"empty frames then too large", frame_header(0) + frame_header(0) + frame_header(400), false},
      {"64-bit length within the limit",
       "\x82\xFF" + std::string(6, '\0') + "\x01\x2C" + "\x11\x22\x33\x44" + payload(300), true},
      {"64-bit length beyond 2^63", "\x82\xFF\x80" + std::string(7, '\0'), false},
      {"unmasked frames count too",
       frame_header(200, false) + payload(200) + frame_header(301, false), false},
      {"payload bytes that look like a huge header",
       frame_header(10) + "\x82\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF" + frame_header(1) + "y", true},
      {"control frames between",
       frame_header(125, true, 0x9) + payload(125) + frame_header(300) + payload(300), true},
  };
  for (const auto& c : cases) {
    for (const std::size_t step :
         {std::size_t{1}, std::size_t{3}, std::size_t{7}, c.stream.size()}) {
      FrameSizeWatch watch(kLimit);
      EXPECT_EQ(feed_in_steps(watch, c.stream, step), c.accepted)
          << c.name << ", pieces of " << step;
      EXPECT_EQ(watch.exceeded(), !c.accepted) << c.name;
    }
  }
}

TEST(FrameSizeWatch, TheRealLimitIs16MiB) {
  FrameSizeWatch at_limit(kFrameLimit);
  const std::string exact = frame_header(16 * 1024 * 1024);
  EXPECT_TRUE(at_limit.feed(reinterpret_cast<const unsigned char*>(exact.data()), exact.size()));
  FrameSizeWatch above(kFrameLimit);
  const std::string over = frame_header(16 * 1024 * 1024 + 1);
  EXPECT_FALSE(above.feed(reinterpret_cast<const unsigned char*>(over.data()), over.size()));
  // Once exceeded, nothing passes any more.
  EXPECT_FALSE(above.feed(reinterpret_cast<const unsigned char*>("\x82\x80"), 2));
}

TEST(QuietPeerNotice, FirstTimeThenAtMostOnceAnInterval) {
  NoticeLimiter limiter(60s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000h;
  EXPECT_TRUE(limiter.due(t0));
  EXPECT_FALSE(limiter.due(t0));
  EXPECT_FALSE(limiter.due(t0 + 59s));
  EXPECT_TRUE(limiter.due(t0 + 60s));
  EXPECT_FALSE(limiter.due(t0 + 61s));
  EXPECT_TRUE(limiter.due(t0 + 10min));
}

}  // namespace
