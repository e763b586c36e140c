// The real binary typing a page's text on a private Xvfb with the German layout.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/stub.h"
#include "support/text_watcher.h"
#include "support/ws_client.h"
#include "support/x_observer.h"
#include "support/xvfb.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

class TextBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(std::system(("setxkbmap -display " + xvfb_.display() + " de").c_str()), 0);
    stub_ = start_stub({}, {{"DISPLAY", xvfb_.display()}});
    ASSERT_TRUE(stub_.process->wait_for_out("DesktopInjector ready"));
    page_ = WsClient::connect(stub_.port);
    ASSERT_TRUE(page_->read_text().starts_with(R"({"kind":"rc-hello")"));
  }

  Xvfb xvfb_;
  XObserver observer_{xvfb_.display()};
  TextWatcher watcher_{xvfb_.display()};
  RunningStub stub_;
  std::unique_ptr<WsClient> page_;
};

TEST_F(TextBinary, TypesTheExactTextOnAGermanDesktop) {
  const auto mapping = keyboard_mapping(xvfb_.display());
  const std::string text = "Gr\u00fc\u00dfe, yz @ \u20ac5 \u2014 \u201cdone\u201d {x}\tend\n";
  page_->send_text(
      R"({"kind":"rc-type","text":"Gr\u00fc\u00dfe, yz @ \u20ac5 \u2014 \u201cdone\u201d {x}\tend\n"})");
  ASSERT_TRUE(watcher_.wait_for_bytes(text.size(), 10s)) << watcher_.text();
  EXPECT_EQ(watcher_.text(), text);
  EXPECT_EQ(watcher_.dead_keys(), 0);
  // A key after the text proves the text's reply (none) and its bindings are done with.
  page_->send_text(R"({"kind":"rc-key","usage":29,"down":true,"mods":{}})");
  page_->send_text(R"({"kind":"rc-key","usage":29,"down":false,"mods":{}})");
  ASSERT_TRUE(watcher_.wait_for_bytes(text.size() + 1, 5s));
  EXPECT_EQ(watcher_.text(), text + "z");
  // The release of z comes after its press was read: wait for it, not for a time.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (!observer_.keys_down().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(observer_.keys_down(), std::vector<std::string>{});
  EXPECT_EQ(keyboard_mapping(xvfb_.display()), mapping);
}

TEST_F(TextBinary, ATextWithAControlCharacterIsRefusedAndNothingIsTyped) {
  page_->send_text(R"({"kind":"rc-type","text":"ab\u0007c"})");
  const std::string reply = page_->read_text();
  EXPECT_TRUE(reply.starts_with(R"({"kind":"rc-error")")) << reply;
  EXPECT_NE(reply.find("U+0007"), std::string::npos) << reply;
  // The page goes on: the next text is typed, and it alone.
  page_->send_text(R"({"kind":"rc-type","text":"ok"})");
  ASSERT_TRUE(watcher_.wait_for_bytes(2, 10s));
  EXPECT_EQ(watcher_.text(), "ok");
  EXPECT_EQ(watcher_.presses(), 2);
}

}  // namespace
