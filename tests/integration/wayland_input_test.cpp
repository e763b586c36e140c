// The real binary on a headless sway: a page's pointer and keyboard messages reach a Wayland
// client through the virtual pointer and keyboard, on both outputs of a layout with a gap and a
// scale-2 output, and nothing stays held when the page goes.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "support/stub.h"
#include "support/ws_client.h"
#include "wayland/headless_compositor.h"
#include "wayland/seat_keyboard.h"
#include "wayland/wayland_observer.h"

using namespace testing_support;
using namespace std::chrono_literals;
using V = std::vector<std::string>;

namespace {

const WaylandObserver::Layout kSwayLayout = {{"HEADLESS-1", {0, 0, 1280, 800}},
                                             {"HEADLESS-2", {1400, 0, 800, 500}}};

class WaylandInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.process->wait_for_out("WlrootsInjector ready"))
        << stub_.process->out() << stub_.process->err();
    page_ = WsClient::connect(stub_.port);
    page_->read_text();
    ASSERT_TRUE(observer_.wait_until([&] { return observer_.has_pointer_and_keyboard(); }))
        << "the observer never got the virtual devices";
  }

  // Answered only after every message before it is done.
  void barrier() {
    page_->send_text(R"({"kind":"rc-clip-request"})");
    page_->read_text();
  }

  void move(const std::string& x, const std::string& y) {
    page_->send_text(R"({"kind":"rc-mouse-move","x":)" + x + R"(,"y":)" + y + "}");
    barrier();
  }

  HeadlessCompositor sway_;
  WaylandObserver observer_{sway_.socket_path(), kSwayLayout};
  RunningStub stub_ = start_stub({}, sway_.env());
  std::unique_ptr<WsClient> page_;
};

TEST_F(WaylandInput, FractionsOfTheLayoutBoxLandOnBothOutputsAndAGapGoesToTheNearestOutput) {
  struct Case {
    const char* x;
    const char* y;
    const char* output;
    double px, py;  // expected position on that output, logical units
    double tolerance;
  };
  // The box spans 2200 x 800: HEADLESS-1 at 0..1280, the gap, HEADLESS-2 (scale 2) at 1400..2200.
  const Case cases[] = {
      {"0.25", "0.5", "HEADLESS-1", 550, 400, 0.01},
      {"0.75", "0.25", "HEADLESS-2", 250, 200, 0.01},  // 1650 - 1400; 200 in a 500-high output
      {"0.6", "0.5", "HEADLESS-1", 1280, 400, 1.0},    // x 1320 is in the gap, 40 from HEADLESS-1
      {"0.0", "0.0", "HEADLESS-1", 0, 0, 0.01},
      {"1.0", "1.0", "HEADLESS-2", 800, 500, 1.0},      // past the corner: clamped onto the output
      {"-0.3", "7.0", "HEADLESS-1", 0, 800, 1.0},       // clamped to the box before scaling
      {"0.9375", "0.5", "HEADLESS-2", 662, 400, 0.01},  // 2062.5 truncates to 2062
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.x) + ", " + c.y);
    move(c.x, c.y);
    const bool arrived = observer_.wait_until([&] {
      const auto spot = observer_.pointer();
      return spot && spot->output == c.output && std::abs(spot->x - c.px) <= c.tolerance &&
             std::abs(spot->y - c.py) <= c.tolerance;
    });
    const auto spot = observer_.pointer();
    EXPECT_TRUE(arrived) << (spot ? spot->output + " " + std::to_string(spot->x) + " " +
                                        std::to_string(spot->y)
                                  : std::string("nowhere"));
  }
}

TEST_F(WaylandInput, ButtonsUseLinuxCodesAndWheelNotchesAccumulateAsOnX11) {
  for (const char* button : {"left", "right", "middle"}) {
    page_->send_text(std::string(R"({"kind":"rc-mouse-button","button":")") + button +
                     R"(","down":true,"x":0.25,"y":0.5})");
    page_->send_text(std::string(R"({"kind":"rc-mouse-button","button":")") + button +
                     R"(","down":false,"x":0.25,"y":0.5})");
  }
  barrier();
  EXPECT_TRUE(
      observer_.wait_until([&] { return observer_.events_starting("button").size() == 6; }));
  EXPECT_EQ(observer_.events_starting("button"),
            (V{"button 272 down", "button 272 up", "button 273 down", "button 273 up",
               "button 274 down", "button 274 up"}));

  // 0.4 + 0.4 sends nothing, the third 0.4 one notch down; -2.5 two notches up (keeping -0.5
  // plus the 0.2 left over); horizontal 1 one notch right, after the vertical ones of its event.
  for (const char* wheel : {R"("dx":0,"dy":0.4)", R"("dx":0,"dy":0.4)", R"("dx":0,"dy":0.4)",
                            R"("dx":0,"dy":-2.5)", R"("dx":1,"dy":1)"}) {
    page_->send_text(std::string(R"({"kind":"rc-mouse-wheel",)") + wheel + R"(,"x":0.5,"y":0.5})");
  }
  barrier();
  const V expected{"scroll vertical 1", "scroll vertical -1", "scroll vertical -1",
                   "scroll horizontal 1"};
  EXPECT_TRUE(observer_.wait_until([&] { return observer_.events_starting("scroll") == expected; }))
      << ::testing::PrintToString(observer_.events_starting("scroll"));
}

TEST_F(WaylandInput, ModifiersReachTheClientAsKeysAndAsState) {
  page_->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{"shift":true}})");
  page_->send_text(R"({"kind":"rc-key","usage":4,"down":false,"mods":{"shift":true}})");
  page_->send_text(R"({"kind":"rc-key","usage":6,"down":true,"mods":{"ctrl":true}})");
  page_->send_text(R"({"kind":"rc-key","usage":6,"down":false,"mods":{}})");
  barrier();
  const V expected{
      "key Shift_L down",   "key A down shift", "key A up shift",        "key Shift_L up shift",
      "key Control_L down", "key c down ctrl",  "key Control_L up ctrl", "key c up"};
  EXPECT_TRUE(observer_.wait_until([&] { return observer_.events_starting("key") == expected; }))
      << ::testing::PrintToString(observer_.events_starting("key"));
  EXPECT_EQ(observer_.modifiers(), "");
  EXPECT_EQ(observer_.keys_down(), 0u);
}

// Two pages typing at once: each key arrives with the modifiers its own page asked for.
TEST_F(WaylandInput, TwoPagesTypingAtOnceEachGetTheirOwnModifiers) {
  auto other = WsClient::connect(stub_.port);
  other->read_text();
  constexpr int kKeys = 150;
  std::thread shifted([&] {
    for (int i = 0; i < kKeys; ++i) {
      page_->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{"shift":true}})");
      page_->send_text(R"({"kind":"rc-key","usage":4,"down":false,"mods":{"shift":true}})");
    }
  });
  for (int i = 0; i < kKeys; ++i) {
    other->send_text(R"({"kind":"rc-key","usage":5,"down":true,"mods":{}})");
    other->send_text(R"({"kind":"rc-key","usage":5,"down":false,"mods":{}})");
  }
  shifted.join();
  barrier();
  other->send_text(R"({"kind":"rc-clip-request"})");
  other->read_text();
  const auto letters = [&] {
    V downs;
    for (const std::string& event : observer_.events_starting("key")) {
      if (event.find(" down") == std::string::npos || event.find("_L ") != std::string::npos) {
        continue;
      }
      downs.push_back(event);
    }
    return downs;
  };
  ASSERT_TRUE(observer_.wait_until([&] { return letters().size() == 2 * kKeys; }))
      << ::testing::PrintToString(observer_.events_starting("key"));
  int upper = 0;
  int plain = 0;
  for (const std::string& event : letters()) {
    if (event == "key A down shift") {
      ++upper;
    } else if (event == "key b down") {
      ++plain;
    } else {
      ADD_FAILURE() << "a key with another page's modifiers: " << event;
    }
  }
  EXPECT_EQ(upper, kKeys);
  EXPECT_EQ(plain, kKeys);
}

TEST_F(WaylandInput, AUsageWithoutAKeyFailsWithoutPressingItsModifiers) {
  page_->send_text(R"({"kind":"rc-key","usage":102,"down":true,"mods":{"shift":true}})");
  EXPECT_EQ(
      page_->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0066"})");
  barrier();
  EXPECT_EQ(observer_.events_starting("key"), V{});
}

TEST_F(WaylandInput, APageThatGoesAwayLeavesNothingHeld) {
  page_->send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.25,"y":0.5})");
  page_->send_text(R"({"kind":"rc-key","usage":5,"down":true,"mods":{"ctrl":true,"alt":true}})");
  barrier();
  ASSERT_TRUE(observer_.wait_until(
      [&] { return observer_.buttons_down() == 1 && observer_.keys_down() == 3; }));
  EXPECT_EQ(observer_.modifiers(), "ctrl,alt");
  page_->drop();
  EXPECT_TRUE(observer_.wait_until([&] {
    return observer_.buttons_down() == 0 && observer_.keys_down() == 0 &&
           observer_.modifiers().empty();
  })) << ::testing::PrintToString(observer_.events());
  EXPECT_TRUE(
      stub_.process->wait_for_out("release_all \u2014 clearing held buttons/keys/modifiers"));
}

TEST_F(WaylandInput, CtrlCReleasesWhatPagesHold) {
  // Two pages at once, each holding a button or keys; the stub's own records, not a page's, say
  // what is held.
  auto other = WsClient::connect(stub_.port);
  other->read_text();
  page_->send_text(R"({"kind":"rc-mouse-button","button":"right","down":true,"x":0.75,"y":0.25})");
  other->send_text(R"({"kind":"rc-key","usage":29,"down":true,"mods":{"meta":true}})");
  barrier();
  other->send_text(R"({"kind":"rc-clip-request"})");
  other->read_text();
  ASSERT_TRUE(observer_.wait_until([&] {
    return observer_.buttons_down() == 1 && observer_.keys_down() == 2;
  })) << ::testing::PrintToString(observer_.events());
  stub_.process->signal(SIGINT);
  EXPECT_EQ(stub_.process->wait(10s), 0);
  EXPECT_TRUE(observer_.wait_until([&] {
    return observer_.buttons_down() == 0 && observer_.keys_down() == 0 &&
           observer_.modifiers().empty();
  })) << ::testing::PrintToString(observer_.events());
}

TEST_F(WaylandInput, AnOutputAddedLaterWidensTheLayoutBox) {
  move("0.25", "0.25");
  ASSERT_TRUE(observer_.wait_until([&] {
    const auto spot = observer_.pointer();
    return spot && spot->output == "HEADLESS-1" && spot->x == 550 && spot->y == 200;
  }));
  // sway puts a new headless output of 1920 x 1080 right of the others: the box is 4120 x 1080.
  ASSERT_EQ(sway_.swaymsg({"create_output"}), 0);
  EXPECT_TRUE(observer_.wait_until([&] {
    move("0.25", "0.25");
    const auto spot = observer_.pointer();
    return spot && spot->output == "HEADLESS-1" && spot->x == 1030 && spot->y == 270;
  }));
}

// rc-type through the binary: the text comes out exactly, characters the US keymap lacks
// included; a page that goes away in the middle of a long text leaves nothing held and the
// keymap as it was.
TEST_F(WaylandInput, TypedTextComesOutExactlyAndAPageGoingAwayStopsIt) {
  page_->send_text(R"({"kind":"rc-type","text":"Hi \u00e9t\u00e9 \u20ac\n"})");
  barrier();
  EXPECT_TRUE(observer_.wait_until([&] {
    return observer_.typed() == "Hi \u00e9t\u00e9 \u20ac\n";
  })) << observer_.typed();
  const std::string keymap = observer_.keymap();
  const std::size_t typed = observer_.typed().size();
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "x\\u00e9";
  page_->send_text(R"({"kind":"rc-type","text":")" + text + R"("})");
  ASSERT_TRUE(observer_.wait_until([&] { return observer_.typed().size() > typed + 20; }));
  page_->drop();
  EXPECT_TRUE(observer_.wait_until([&] {
    return observer_.keys_down() == 0 && observer_.modifiers().empty() &&
           observer_.keymap() == keymap;
  })) << ::testing::PrintToString(observer_.events_starting("key"));
  EXPECT_LT(observer_.typed().size(), typed + 2000 * 3) << "the text was not stopped";
}

// --keys physical through the binary, with a German keyboard on the seat: a usage presses its key
// position as that layout reads it, and typed text still comes out exactly, by its keys.
TEST(WaylandInputPhysical, KeysFollowTheSeatsLayoutAndTextComesOutExactly) {
  HeadlessCompositor sway(HeadlessCompositor::Kind::Sway, "input * xkb_layout de");
  SeatKeyboard keyboard(sway.socket_path());
  WaylandObserver observer(sway.socket_path(), kSwayLayout);
  RunningStub stub = start_stub({"--keys", "physical"}, sway.env());
  ASSERT_TRUE(stub.process->wait_for_out(" INFO key mode asked=physical keys=physical\n"))
      << stub.process->out() << stub.process->err();
  auto page = WsClient::connect(stub.port);
  page->read_text();
  ASSERT_TRUE(observer.wait_until([&] { return observer.has_pointer_and_keyboard(); }));
  page->send_text(R"({"kind":"rc-key","usage":28,"down":true,"mods":{}})");  // KeyY
  page->send_text(R"({"kind":"rc-key","usage":28,"down":false,"mods":{}})");
  page->send_text(R"({"kind":"rc-type","text":"@\u20ac\u00f6"})");
  page->send_text(R"({"kind":"rc-clip-request"})");  // answered once the rest is done
  page->read_text();
  EXPECT_TRUE(observer.wait_until([&] {
    return observer.typed() == "z@\u20ac\u00f6" && observer.keys_down() == 0;
  })) << ::testing::PrintToString(observer.events_starting("key"));
}

}  // namespace
