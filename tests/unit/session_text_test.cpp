// Texts in a session: typed character by character, refused whole, handled in order with the
// messages sent meanwhile, and stopped by the page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "main/session.h"
#include "session_fixture.h"
#include "support/ws_client.h"

using testing_support::WsClient;

namespace {

using session_test::Session;
using session_test::SessionServer;

TEST_F(Session, TextIsTypedCharacterByCharacterAndRefusedWholeWhenAnyCharacterIsNot) {
  SessionServer server;
  auto page = WsClient::connect(server.port());
  page->read_text();
  struct Refused {
    std::string message;
    std::string reply;
  } refused[] = {
      {R"({"kind":"rc-type","text":"ok\u0007"})",
       "character 3 is the control character U+0007 (only \\\\n and \\\\t are typed)"},
      {R"({"kind":"rc-type","text":"a\r\n"})",
       "character 2 is the control character U+000D (only \\\\n and \\\\t are typed)"},
      {R"({"kind":"rc-type","text":"\u0085"})",
       "character 1 is the control character U+0085 (only \\\\n and \\\\t are typed)"},
      {R"({"kind":"rc-type","text":")" + std::string(65537, 'a') + R"("})",
       "it is longer than 65536 characters"},
  };
  for (const Refused& r : refused) {
    page->send_text(r.message);
    EXPECT_EQ(
        page->read_text(),
        R"({"kind":"rc-error","code":"inject_failed","message":"type_text() refused the text: )" +
            r.reply + R"("})");
  }
  // Exactly the limit is typed; so are the two control characters that are keys.
  page->send_text(R"({"kind":"rc-type","text":"\u00e9\n\t\ud83d\ude00"})");
  page->send_text(R"({"kind":"rc-type","text":")" + std::string(65536, 'b') + R"("})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  page->read_text();
  const auto calls = server.injector().calls();
  ASSERT_EQ(calls.size(), 4U + 65536U + 1U);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
            (std::vector<std::string>{"type U+00E9", "type U+000A", "type U+0009", "type U+1F600",
                                      "type U+0062"}));
}

// While a text is typed the next message is already read, but handled only afterwards.
TEST_F(Session, MessagesSentWhileATextIsTypedAreHandledAfterItInOrder) {
  SessionServer server;
  server.injector().hold_typing(true);
  auto page = WsClient::connect(server.port());
  page->read_text();
  page->send_text(R"({"kind":"rc-type","text":"ab"})");
  page->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true})");
  ASSERT_TRUE(server.injector().wait_for_calls(1));
  server.injector().hold_typing(false);
  ASSERT_TRUE(server.injector().wait_for_calls(4));
  EXPECT_EQ(server.injector().calls(),
            (std::vector<std::string>{
                "type U+0061", "type U+0062", "move 0.5 0.5",
                "key 4 true KeyMods { shift: false, ctrl: false, alt: false, meta: false }"}));
}

TEST_F(Session, TypingStopsAtTheNextCharacterWhenThePageReleasesAllOrGoesAway) {
  enum class Ending { ReleaseAll, Close, Drop };
  for (const Ending ending : {Ending::ReleaseAll, Ending::Close, Ending::Drop}) {
    SCOPED_TRACE(static_cast<int>(ending));
    SessionServer server;
    // After each character the text waits; only a stop lets it end within the test.
    server.injector().pause_typing(std::chrono::hours(1));
    auto page = WsClient::connect(server.port());
    page->read_text();
    page->send_text(R"({"kind":"rc-type","text":")" + std::string(1000, 'x') + R"("})");
    ASSERT_TRUE(server.injector().wait_for_calls(1));
    if (ending == Ending::ReleaseAll) page->send_text(R"({"kind":"rc-release-all"})");
    if (ending == Ending::Close) page->close();
    if (ending == Ending::Drop) page->drop();
    ASSERT_TRUE(server.injector().wait_for_calls(3));
    if (ending == Ending::ReleaseAll) {
      page->close();
      ASSERT_TRUE(server.injector().wait_for_calls(4));
    }
    server.wait_ended(1);
    const auto calls = server.injector().calls();
    const std::vector<std::string> expected =
        ending == Ending::ReleaseAll
            ? std::vector<std::string>{"type U+0078", "type stopped", "release_all", "release_all"}
            : std::vector<std::string>{"type U+0078", "type stopped", "release_all"};
    EXPECT_EQ(calls, expected);
  }
}

}  // namespace
