// The real binary on every desktop it injects into: Xvfb, a headless sway (the virtual pointer
// and keyboard), a headless KWin (its fake input) and a headless GNOME session (the desktop
// portal's remote desktop, through a stand-in that grants at once). What a page asks of the pointer
// and the keyboard means the same on each, and nothing stays held when the page or the stub goes.
// What only one desktop has is tested beside its fixture: desktop_binary_test.cpp and
// text_binary_test.cpp for X11, wayland_input_test.cpp for sway and KWin, portal_session_test.cpp
// for GNOME.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "desktop_under_test.h"
#include "support/stub.h"
#include "support/ws_client.h"

using namespace testing_support;
using namespace std::chrono_literals;
using V = std::vector<std::string>;
using Kind = DesktopUnderTest::Kind;

namespace {

class DesktopInput : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.process->wait_for_out(desktop_->ready_line()))
        << stub_.process->out() << stub_.process->err();
    // One backend is ready, and it alone says so: a backend built on another's driver must not
    // announce the driver's backend as well.
    const std::string out = stub_.process->out();
    std::size_t announced = 0;
    for (auto at = out.find(" ready \u2014 "); at != std::string::npos;
         at = out.find(" ready \u2014 ", at + 1)) {
      ++announced;
    }
    EXPECT_EQ(announced, 1u) << out;
    page_ = WsClient::connect(stub_.port);
    page_->read_text();
    ASSERT_TRUE(desktop_->wait_until([&] { return desktop_->sees_input(); }))
        << "the observer never got the stub's devices";
  }

  // Answered only after every message before it is done.
  static void barrier(WsClient& page) {
    page.send_text(R"({"kind":"rc-clip-request"})");
    page.read_text();
  }
  void barrier() { barrier(*page_); }

  bool nothing_held() {
    return desktop_->buttons_down() == 0 && desktop_->keys_down() == 0 &&
           desktop_->modifiers().empty();
  }

  std::unique_ptr<DesktopUnderTest> desktop_ = DesktopUnderTest::start(GetParam());
  RunningStub stub_ = start_stub({}, desktop_->env());
  std::unique_ptr<WsClient> page_;
};

INSTANTIATE_TEST_SUITE_P(Desktops, DesktopInput,
                         ::testing::Values(Kind::X11, Kind::Sway, Kind::Kwin, Kind::Gnome),
                         [](const ::testing::TestParamInfo<Kind>& info) -> std::string {
                           switch (info.param) {
                             case Kind::X11:
                               return "X11";
                             case Kind::Sway:
                               return "Sway";
                             case Kind::Kwin:
                               return "Kwin";
                             case Kind::Gnome:
                               return "Gnome";
                           }
                           return "?";
                         });

// Where a page's fraction lands: that fraction of the outputs' bounding box (clamped to it), or,
// where no output lies, the nearest point of an output. The point and how close it must come:
// exactly where it is a whole pixel inside an output, within a pixel on an output's far edge or
// between pixels (a server truncates).
struct Expected {
  double x, y, tolerance;
};

Expected expected_point(const std::vector<DesktopUnderTest::Rect>& outputs, double fx, double fy) {
  int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
  for (const auto& r : outputs) {
    left = std::min(left, r.x);
    top = std::min(top, r.y);
    right = std::max(right, r.x + r.width);
    bottom = std::max(bottom, r.y + r.height);
  }
  const double x = left + std::clamp(fx, 0.0, 1.0) * (right - left);
  const double y = top + std::clamp(fy, 0.0, 1.0) * (bottom - top);
  Expected best{0, 0, 0};
  double best_distance = INFINITY;
  for (const auto& r : outputs) {
    const double cx = std::clamp(x, double(r.x), double(r.x + r.width));
    const double cy = std::clamp(y, double(r.y), double(r.y + r.height));
    const double distance = std::hypot(cx - x, cy - y);
    if (distance >= best_distance) continue;
    best_distance = distance;
    const bool whole = cx == std::floor(cx) && cy == std::floor(cy);
    const bool far_edge = cx == r.x + r.width || cy == r.y + r.height;
    best = {cx, cy, whole && !far_edge ? 0.01 : 1.0};
  }
  return best;
}

TEST_P(DesktopInput, ThePointerLandsAtFractionsOfTheLayoutBoxAndOffItOnTheNearestOutput) {
  // On sway the box is 2200 x 800: HEADLESS-1 at 0..1280, a gap, HEADLESS-2 (scale 2, 800 x 500)
  // at 1400..2200; on X11 one 1280 x 800 screen, on KWin one 1280 x 720 output; on GNOME 2304 x
  // 768, Meta-0 (1280 x 720) beside Meta-1 (1024 x 768), nothing under Meta-0's bottom edge.
  const std::pair<const char*, const char*> fractions[] = {
      {"0.25", "0.5"}, {"0.75", "0.25"}, {"0.6", "0.5"},  {"0.0", "0.0"},
      {"0.5", "0.1"},  {"1.0", "1.0"},   {"-0.3", "7.0"}, {"0.9375", "0.5"},
  };
  for (const auto& [fx, fy] : fractions) {
    SCOPED_TRACE(std::string(fx) + ", " + fy);
    page_->send_text(std::string(R"({"kind":"rc-mouse-move","x":)") + fx + R"(,"y":)" + fy + "}");
    barrier();
    const Expected want = expected_point(desktop_->outputs(), std::stod(fx), std::stod(fy));
    const bool arrived = desktop_->wait_until([&] {
      const auto at = desktop_->pointer();
      return at && std::abs(at->first - want.x) <= want.tolerance &&
             std::abs(at->second - want.y) <= want.tolerance;
    });
    const auto at = desktop_->pointer();
    EXPECT_TRUE(arrived) << "want " << want.x << ", " << want.y << "; at "
                         << (at ? std::to_string(at->first) + ", " + std::to_string(at->second)
                                : std::string("nowhere"));
  }
}

TEST_P(DesktopInput, ButtonsArriveInOrderAndWheelNotchesAccumulate) {
  for (const char* button : {"left", "right", "middle"}) {
    page_->send_text(std::string(R"({"kind":"rc-mouse-button","button":")") + button +
                     R"(","down":true,"x":0.25,"y":0.5})");
    page_->send_text(std::string(R"({"kind":"rc-mouse-button","button":")") + button +
                     R"(","down":false,"x":0.25,"y":0.5})");
  }
  barrier();
  const V buttons{"left down", "left up", "right down", "right up", "middle down", "middle up"};
  EXPECT_TRUE(desktop_->wait_until([&] { return desktop_->button_events() == buttons; }))
      << ::testing::PrintToString(desktop_->button_events());

  // 0.4 + 0.4 sends nothing, the third 0.4 one notch down; -2.5 two notches up (keeping -0.5
  // plus the 0.2 left over); horizontal 1 one notch right, after the vertical ones of its event.
  for (const char* wheel : {R"("dx":0,"dy":0.4)", R"("dx":0,"dy":0.4)", R"("dx":0,"dy":0.4)",
                            R"("dx":0,"dy":-2.5)", R"("dx":1,"dy":1)"}) {
    page_->send_text(std::string(R"({"kind":"rc-mouse-wheel",)") + wheel + R"(,"x":0.5,"y":0.5})");
  }
  barrier();
  const V notches{"vertical 1", "vertical -1", "vertical -1", "horizontal 1"};
  EXPECT_TRUE(desktop_->wait_until([&] { return desktop_->notches() == notches; }))
      << ::testing::PrintToString(desktop_->notches());
  EXPECT_EQ(desktop_->buttons_down(), 0u);
}

TEST_P(DesktopInput, ModifiersReachTheClientAsKeysAndAsState) {
  page_->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{"shift":true}})");
  page_->send_text(R"({"kind":"rc-key","usage":4,"down":false,"mods":{"shift":true}})");
  page_->send_text(R"({"kind":"rc-key","usage":6,"down":true,"mods":{"ctrl":true}})");
  page_->send_text(R"({"kind":"rc-key","usage":6,"down":false,"mods":{}})");
  barrier();
  const V expected{
      "key Shift_L down",   "key A down shift", "key A up shift",        "key Shift_L up shift",
      "key Control_L down", "key c down ctrl",  "key Control_L up ctrl", "key c up"};
  EXPECT_TRUE(desktop_->wait_until([&] { return desktop_->key_events() == expected; }))
      << ::testing::PrintToString(desktop_->key_events());
  EXPECT_TRUE(nothing_held());
}

// Two pages typing at once: each key arrives with the modifiers its own page asked for.
TEST_P(DesktopInput, TwoPagesTypingAtOnceEachGetTheirOwnModifiers) {
  auto other = WsClient::connect(stub_.port);
  other->read_text();
  // Every X11 key event waits out the 12 ms key delay: fewer keys there keep the run short.
  const int kKeys = GetParam() == Kind::X11 ? 40 : 150;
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
  barrier(*other);
  const auto letters = [&] {
    V downs;
    for (const std::string& event : desktop_->key_events()) {
      if (event.find(" down") == std::string::npos || event.find("_L ") != std::string::npos) {
        continue;
      }
      downs.push_back(event);
    }
    return downs;
  };
  ASSERT_TRUE(desktop_->wait_until([&] {
    return letters().size() == 2 * static_cast<std::size_t>(kKeys);
  })) << letters().size()
      << " letters, the last event "
      << (desktop_->key_events().empty() ? "none" : desktop_->key_events().back()) << "; "
      << ::testing::PrintToString(desktop_->key_events());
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
  page_->send_text(R"({"kind":"rc-release-all"})");
  barrier();
  EXPECT_TRUE(desktop_->wait_until([&] { return nothing_held(); }))
      << ::testing::PrintToString(desktop_->key_events());
}

TEST_P(DesktopInput, AUsageWithoutAKeyFailsWithoutPressingItsModifiers) {
  page_->send_text(R"({"kind":"rc-key","usage":102,"down":true,"mods":{"shift":true}})");
  EXPECT_EQ(
      page_->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0066"})");
  barrier();
  EXPECT_EQ(desktop_->key_events(), V{});
}

TEST_P(DesktopInput, APageThatGoesAwayLeavesNothingHeldAndTheStubServesOn) {
  page_->send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.25,"y":0.5})");
  page_->send_text(R"({"kind":"rc-key","usage":5,"down":true,"mods":{"ctrl":true,"alt":true}})");
  barrier();
  ASSERT_TRUE(desktop_->wait_until(
      [&] { return desktop_->buttons_down() == 1 && desktop_->keys_down() == 3; }));
  EXPECT_EQ(desktop_->modifiers(), "ctrl,alt");
  page_->drop();
  EXPECT_TRUE(desktop_->wait_until([&] { return nothing_held(); }))
      << ::testing::PrintToString(desktop_->key_events());
  EXPECT_TRUE(
      stub_.process->wait_for_out("release_all \u2014 clearing held buttons/keys/modifiers"));
  auto next = WsClient::connect(stub_.port);
  EXPECT_TRUE(next->read_text().starts_with(R"({"kind":"rc-hello")"));
}

TEST_P(DesktopInput, CtrlCReleasesWhatPagesHold) {
  // Two pages at once, each holding a button or keys; the stub's own records, not a page's, say
  // what is held.
  auto other = WsClient::connect(stub_.port);
  other->read_text();
  page_->send_text(R"({"kind":"rc-mouse-button","button":"right","down":true,"x":0.75,"y":0.25})");
  barrier();
  // The click may move the keyboard focus, and a client entered while keys are held is told of
  // them all, the logo key included where the desktop keeps its events to itself: the keys come
  // after the click so what is counted does not depend on which page the desktop served first.
  ASSERT_TRUE(desktop_->wait_until([&] { return desktop_->buttons_down() == 1; }))
      << ::testing::PrintToString(desktop_->button_events());
  other->send_text(R"({"kind":"rc-key","usage":29,"down":true,"mods":{"meta":true}})");
  barrier(*other);
  const std::size_t keys = desktop_->logo_key_reaches_clients() ? 2 : 1;
  ASSERT_TRUE(desktop_->wait_until([&] {
    return desktop_->buttons_down() == 1 && desktop_->keys_down() == keys &&
           desktop_->modifiers() == "logo";
  })) << ::testing::PrintToString(desktop_->key_events())
      << ::testing::PrintToString(desktop_->button_events()) << " keys down "
      << desktop_->keys_down() << " modifiers " << desktop_->modifiers() << " pointer at "
      << ::testing::PrintToString(desktop_->pointer()) << stub_.process->out();
  stub_.process->signal(SIGINT);
  EXPECT_EQ(stub_.process->wait(10s), 0);
  EXPECT_TRUE(desktop_->wait_until([&] { return nothing_held(); }))
      << ::testing::PrintToString(desktop_->key_events());
}

// rc-type: the text comes out exactly, characters the desktop's keymap lacks included where the
// stub can add keys; a page that goes away in the middle of a long text leaves nothing held and
// the keymap as it was.
TEST_P(DesktopInput, TypedTextComesOutExactlyAndAPageGoingAwayStopsIt) {
  const bool adds = desktop_->adds_keys();
  const std::string first = adds ? "Hi \u00e9t\u00e9 \u20ac\n" : "Hi @there: {ok}?\n";
  const std::string keymap = desktop_->keymap();
  page_->send_text(R"({"kind":"rc-type","text":")" +
                   std::string(adds ? "Hi \\u00e9t\\u00e9 \\u20ac\\n" : "Hi @there: {ok}?\\n") +
                   R"("})");
  barrier();
  EXPECT_TRUE(desktop_->wait_until([&] { return desktop_->typed() == first; }))
      << desktop_->typed();
  // The keymap put back after the text is announced after its last key: a client may see the
  // character before it.
  EXPECT_TRUE(desktop_->wait_until([&] { return desktop_->keymap() == keymap; }))
      << "the keymap did not come back after a whole text";
  const std::size_t typed = desktop_->typed().size();
  std::string text;
  for (int i = 0; i < 2000; ++i) text += adds ? "x\\u00e9" : "xY";
  page_->send_text(R"({"kind":"rc-type","text":")" + text + R"("})");
  ASSERT_TRUE(desktop_->wait_until([&] { return desktop_->typed().size() > typed + 20; }));
  page_->drop();
  const bool released =
      desktop_->wait_until([&] { return nothing_held() && desktop_->keymap() == keymap; });
  const V keys = desktop_->key_events();
  EXPECT_TRUE(released) << "keys " << desktop_->keys_down() << ", modifiers \""
                        << desktop_->modifiers() << "\", keymap "
                        << (desktop_->keymap() == keymap ? "as it was" : "changed")
                        << "; last keys "
                        << ::testing::PrintToString(
                               V(keys.end() - std::min<std::size_t>(keys.size(), 6), keys.end()));
  EXPECT_LT(desktop_->typed().size(), typed + 2000 * 3) << "the text was not stopped";
}

}  // namespace
