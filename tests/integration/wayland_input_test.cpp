// The real binary on a headless compositor: sway (the virtual pointer and keyboard) and KWin (its
// fake input). A page's pointer and keyboard messages reach a Wayland client, on every output of
// the layout (on sway two, with a gap and a scale-2 output), and nothing stays held when the page
// goes.

#include <gtest/gtest.h>
#include <signal.h>

#include <functional>
#include <span>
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

using Kind = HeadlessCompositor::Kind;

const WaylandObserver::Layout kSwayLayout = {{"HEADLESS-1", {0, 0, 1280, 800}},
                                             {"HEADLESS-2", {1400, 0, 800, 500}}};
const WaylandObserver::Layout kKwinLayout = {
    {"Virtual-0", {0, 0, HeadlessCompositor::kKwinWidth, HeadlessCompositor::kKwinHeight}}};

const WaylandObserver::Layout& layout_of(Kind kind) {
  return kind == Kind::Kwin ? kKwinLayout : kSwayLayout;
}

// What the stub logs once its backend on that compositor is ready.
const char* ready_line(Kind kind) {
  return kind == Kind::Kwin ? "KwinInjector ready" : "WlrootsInjector ready";
}

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Kwin ? "Kwin" : "Sway";
}

class WaylandInput : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub_.process->wait_for_out(ready_line(GetParam())))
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

  HeadlessCompositor compositor_{GetParam()};
  WaylandObserver observer_{compositor_.socket_path(), layout_of(GetParam())};
  RunningStub stub_ = start_stub({}, compositor_.env());
  std::unique_ptr<WsClient> page_;
};

// What only sway can show: a second output, and one added while the stub runs.
class WaylandInputOnSway : public WaylandInput {};
// What only KWin has: one virtual output, and a keymap fake input cannot add keys to.
class WaylandInputOnKwin : public WaylandInput {};

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandInput, ::testing::Values(Kind::Sway, Kind::Kwin),
                         kind_name);
INSTANTIATE_TEST_SUITE_P(Compositors, WaylandInputOnSway, ::testing::Values(Kind::Sway), kind_name);
INSTANTIATE_TEST_SUITE_P(Compositors, WaylandInputOnKwin, ::testing::Values(Kind::Kwin), kind_name);

struct PointerCase {
  const char* x;
  const char* y;
  const char* output;
  double px, py;  // expected position on that output, logical units
  double tolerance;
};

void expect_pointer_cases(WaylandObserver& observer, std::span<const PointerCase> cases,
                          const std::function<void(const char*, const char*)>& move) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.x) + ", " + c.y);
    move(c.x, c.y);
    const bool arrived = observer.wait_until([&] {
      const auto spot = observer.pointer();
      return spot && spot->output == c.output && std::abs(spot->x - c.px) <= c.tolerance &&
             std::abs(spot->y - c.py) <= c.tolerance;
    });
    const auto spot = observer.pointer();
    EXPECT_TRUE(arrived) << (spot ? spot->output + " " + std::to_string(spot->x) + " " +
                                        std::to_string(spot->y)
                                  : std::string("nowhere"));
  }
}

// KWin's virtual output is the whole box; the edges and points outside it land on its border.
TEST_P(WaylandInputOnKwin, FractionsOfTheLayoutBoxLandOnTheOutput) {
  const PointerCase cases[] = {
      {"0.25", "0.5", "Virtual-0", 320, 360, 0.01}, {"0.0", "0.0", "Virtual-0", 0, 0, 0.01},
      {"0.5", "0.1", "Virtual-0", 640, 72, 0.01},   {"1.0", "1.0", "Virtual-0", 1280, 720, 1.0},
      {"-0.3", "7.0", "Virtual-0", 0, 720, 1.0},    {"0.9375", "0.5", "Virtual-0", 1200, 360, 0.01},
  };
  expect_pointer_cases(observer_, cases, [&](const char* x, const char* y) { move(x, y); });
}

TEST_P(WaylandInputOnSway, FractionsOfTheLayoutBoxLandOnBothOutputsAndAGapGoesToTheNearestOutput) {
  // The box spans 2200 x 800: HEADLESS-1 at 0..1280, the gap, HEADLESS-2 (scale 2) at 1400..2200.
  const PointerCase cases[] = {
      {"0.25", "0.5", "HEADLESS-1", 550, 400, 0.01},
      {"0.75", "0.25", "HEADLESS-2", 250, 200, 0.01},  // 1650 - 1400; 200 in a 500-high output
      {"0.6", "0.5", "HEADLESS-1", 1280, 400, 1.0},    // x 1320 is in the gap, 40 from HEADLESS-1
      {"0.0", "0.0", "HEADLESS-1", 0, 0, 0.01},
      {"1.0", "1.0", "HEADLESS-2", 800, 500, 1.0},      // past the corner: clamped onto the output
      {"-0.3", "7.0", "HEADLESS-1", 0, 800, 1.0},       // clamped to the box before scaling
      {"0.9375", "0.5", "HEADLESS-2", 662, 400, 0.01},  // 2062.5 truncates to 2062
  };
  expect_pointer_cases(observer_, cases, [&](const char* x, const char* y) { move(x, y); });
}

TEST_P(WaylandInput, ButtonsUseLinuxCodesAndWheelNotchesAccumulateAsOnX11) {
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

TEST_P(WaylandInput, ModifiersReachTheClientAsKeysAndAsState) {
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
TEST_P(WaylandInput, TwoPagesTypingAtOnceEachGetTheirOwnModifiers) {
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

TEST_P(WaylandInput, AUsageWithoutAKeyFailsWithoutPressingItsModifiers) {
  page_->send_text(R"({"kind":"rc-key","usage":102,"down":true,"mods":{"shift":true}})");
  EXPECT_EQ(
      page_->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0066"})");
  barrier();
  EXPECT_EQ(observer_.events_starting("key"), V{});
}

TEST_P(WaylandInput, APageThatGoesAwayLeavesNothingHeld) {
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

TEST_P(WaylandInput, CtrlCReleasesWhatPagesHold) {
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

TEST_P(WaylandInputOnSway, AnOutputAddedLaterWidensTheLayoutBox) {
  move("0.25", "0.25");
  ASSERT_TRUE(observer_.wait_until([&] {
    const auto spot = observer_.pointer();
    return spot && spot->output == "HEADLESS-1" && spot->x == 550 && spot->y == 200;
  }));
  // sway puts a new headless output of 1920 x 1080 right of the others: the box is 4120 x 1080.
  ASSERT_EQ(compositor_.swaymsg({"create_output"}), 0);
  EXPECT_TRUE(observer_.wait_until([&] {
    move("0.25", "0.25");
    const auto spot = observer_.pointer();
    return spot && spot->output == "HEADLESS-1" && spot->x == 1030 && spot->y == 270;
  }));
}

// rc-type through the binary: the text comes out exactly, characters the US keymap lacks
// included; a page that goes away in the middle of a long text leaves nothing held and the
// keymap as it was.
TEST_P(WaylandInput, TypedTextComesOutExactlyAndAPageGoingAwayStopsIt) {
  // KWin types only what its layout has; sway's keymap can be extended.
  const bool kwin = GetParam() == Kind::Kwin;
  const std::string first = kwin ? "Hi @there: {ok}?\n" : "Hi \u00e9t\u00e9 \u20ac\n";
  page_->send_text(
      R"({"kind":"rc-type","text":")" +
      (kwin ? std::string("Hi @there: {ok}?\\n") : std::string("Hi \\u00e9t\\u00e9 \\u20ac\\n")) +
      R"("})");
  barrier();
  EXPECT_TRUE(observer_.wait_until([&] { return observer_.typed() == first; }))
      << observer_.typed();
  const std::string keymap = observer_.keymap();
  const std::size_t typed = observer_.typed().size();
  std::string text;
  for (int i = 0; i < 2000; ++i) text += kwin ? "xY" : "x\\u00e9";
  page_->send_text(R"({"kind":"rc-type","text":")" + text + R"("})");
  ASSERT_TRUE(observer_.wait_until([&] { return observer_.typed().size() > typed + 20; }));
  page_->drop();
  EXPECT_TRUE(observer_.wait_until([&] {
    return observer_.keys_down() == 0 && observer_.modifiers().empty() &&
           observer_.keymap() == keymap;
  })) << ::testing::PrintToString(observer_.events_starting("key"));
  EXPECT_LT(observer_.typed().size(), typed + 2000 * 3) << "the text was not stopped";
}

// Fake input cannot add keys: a text holding characters KWin's layout lacks is refused whole,
// naming them, before its first key; what the layout has is typed as always.
TEST_P(WaylandInputOnKwin, TextWithCharactersTheLayoutLacksIsRefusedBeforeAnyKey) {
  page_->send_text(R"({"kind":"rc-type","text":"ab\u00e9c\u4e2d\u00e9"})");
  const std::string reply = page_->read_text();
  EXPECT_NE(reply.find("\"code\":\"inject_failed\""), std::string::npos) << reply;
  barrier();
  page_->send_text(R"({"kind":"rc-type","text":"ok"})");
  barrier();
  EXPECT_TRUE(observer_.wait_until([&] { return observer_.typed() == "ok"; }))
      << "typed: " << observer_.typed();
  EXPECT_TRUE(stub_.process->wait_for_out_if([](const std::string& out) {
    // The log line of the failed call carries the cause.
    return out.find(
               "type_text() refused the text: the compositor's keyboard layout has no key "
               "for \"\u00e9\" (U+00E9), \"\u4e2d\" (U+4E2D)") != std::string::npos;
  })) << stub_.process->out();
}

// The stub ending while a page holds keys and a button: KWin would keep them held for a
// fake-input client that went away, so they are released before the connection closes.
TEST_P(WaylandInputOnKwin, AStubThatEndsLeavesNothingHeld) {
  page_->send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.5,"y":0.5})");
  page_->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{"shift":true}})");
  barrier();
  ASSERT_TRUE(observer_.wait_until(
      [&] { return observer_.buttons_down() == 1 && observer_.keys_down() == 2; }));
  stub_.process->signal(SIGTERM);
  (void)stub_.process->wait(10s);
  EXPECT_TRUE(observer_.wait_until([&] {
    return observer_.buttons_down() == 0 && observer_.keys_down() == 0 &&
           observer_.modifiers().empty();
  })) << ::testing::PrintToString(observer_.events());
}

// A German layout on the compositor: sway's seat keyboard, KWin's own kxkbrc.
struct GermanDesktop {
  explicit GermanDesktop(Kind kind)
      : compositor(kind, kind == Kind::Kwin ? "de" : "input * xkb_layout de") {
    // A headless sway has no keyboard of its own to carry the layout; KWin always has one.
    if (kind == Kind::Sway) keyboard = std::make_unique<SeatKeyboard>(compositor.socket_path());
  }
  HeadlessCompositor compositor;
  std::unique_ptr<SeatKeyboard> keyboard;
};

class WaylandInputGerman : public ::testing::TestWithParam<Kind> {};
INSTANTIATE_TEST_SUITE_P(Compositors, WaylandInputGerman, ::testing::Values(Kind::Sway, Kind::Kwin),
                         kind_name);

// --keys physical through the binary: a usage presses its key position as the desktop's layout
// reads it, and typed text still comes out exactly, by its keys.
TEST_P(WaylandInputGerman, PhysicalKeysFollowTheLayoutAndTextComesOutExactly) {
  GermanDesktop desktop(GetParam());
  WaylandObserver observer(desktop.compositor.socket_path(), layout_of(GetParam()));
  RunningStub stub = start_stub({"--keys", "physical"}, desktop.compositor.env());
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

// The default key mode on a German layout: a usage types its US character where the layout has
// it at a key's first level (y, z, the slash's key is 7's), and keys without one (Enter) and the
// modifiers go by position; a shifted usage is Shift plus that key, as the layout reads it.
TEST_P(WaylandInputGerman, DefaultKeysKeepTheirUsMeaning) {
  GermanDesktop desktop(GetParam());
  WaylandObserver observer(desktop.compositor.socket_path(), layout_of(GetParam()));
  RunningStub stub = start_stub({}, desktop.compositor.env());
  ASSERT_TRUE(stub.process->wait_for_out(ready_line(GetParam())))
      << stub.process->out() << stub.process->err();
  auto page = WsClient::connect(stub.port);
  page->read_text();
  ASSERT_TRUE(observer.wait_until([&] { return observer.has_pointer_and_keyboard(); }));
  for (const int usage : {28, 29, 40, 45}) {  // KeyY, KeyZ, Enter, Minus
    page->send_text(R"({"kind":"rc-key","usage":)" + std::to_string(usage) +
                    R"(,"down":true,"mods":{}})");
    page->send_text(R"({"kind":"rc-key","usage":)" + std::to_string(usage) +
                    R"(,"down":false,"mods":{}})");
  }
  page->send_text(R"({"kind":"rc-clip-request"})");
  page->read_text();
  EXPECT_TRUE(observer.wait_until([&] {
    return observer.typed() == "yz\n-" && observer.keys_down() == 0;
  })) << ::testing::PrintToString(observer.events_starting("key"));
}

}  // namespace
