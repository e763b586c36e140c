// The real binary on a headless compositor, for what only one compositor shows: sway's layout
// growing while the stub runs, KWin's refusals and its release at exit, and a German layout on
// each. What every desktop shows alike is in desktop_input_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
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

// The start of the line the stub logs once its backend on that compositor is ready.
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

// What only sway can show: an output added while the stub runs.
class WaylandInputOnSway : public WaylandInput {};
// What only KWin has: a keymap fake input cannot add keys to, and keys it keeps held.
class WaylandInputOnKwin : public WaylandInput {};

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandInputOnSway, ::testing::Values(Kind::Sway), kind_name);
INSTANTIATE_TEST_SUITE_P(Compositors, WaylandInputOnKwin, ::testing::Values(Kind::Kwin), kind_name);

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
    if (kind == Kind::Sway) {
      keyboard = std::make_unique<SeatKeyboard>(compositor.socket_path(), "de");
    }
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
