// The real binary on a headless GNOME session, through the portal stand-in: a granted session's
// input without PipeWire and by key position, its clipboard, a portal that stalls, and what ends
// the grant from outside (the monitors changing, the compositor or the portal gone).

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "desktop_under_test.h"
#include "portal_page.h"
#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "wayland/headless_mutter.h"
#include "wayland/wayland_observer.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// Without PipeWire (killed, its socket left behind) there is no screen-cast stream to place the
// pointer on, and a Start that asks for one never answers on mutter 48: keys and buttons are
// asked for alone, they go through, and a move fails.
TEST(PortalSession, WithoutPipewireKeysAndButtonsWorkAndMovesSayWhyNot) {
  HeadlessMutter session;
  session.kill_pipewire();
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  RunningStub stub = start_stub({}, session.env());
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
  auto page = WsClient::connect(stub.port);
  const std::string hello = page->read_text();
  EXPECT_TRUE(granted_in(hello)) << hello << stub.process->out() << session.logs();
  page->send_text(R"({"kind":"rc-type","text":"pw"})");
  page->send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.5,"y":0.5})");
  page->send_text(R"({"kind":"rc-mouse-button","button":"left","down":false,"x":0.5,"y":0.5})");
  barrier(*page);
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed() == "pw"; }))
      << observer.typed() << ::testing::PrintToString(observer.events()) << stub.process->out();
  // Nothing can place the pointer: buttons reach a window only where the compositor left it
  // (mutter 43 leaves it on one; mutter 48 on none, and a click there reaches no client).
  if (observer.pointer()) {
    EXPECT_TRUE(observer.wait_until([&] {
      return observer.events_starting("button ").size() == 2;
    })) << ::testing::PrintToString(observer.events());
  }
  page->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  const std::string error = page->read_text();
  EXPECT_TRUE(error.starts_with(R"({"kind":"rc-error")")) << error;
  EXPECT_TRUE(stub.process->wait_for_out("WARN PipeWire is not running")) << stub.process->out();
}

// --keys physical on GNOME: the key at its position in GNOME's keymap (us without gnome-shell),
// text by that keymap's keys, and a character it lacks refused before anything is typed.
TEST(PortalSession, PhysicalKeysGoByPositionAndTextTheKeymapLacksIsRefused) {
  HeadlessMutter session;
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  RunningStub stub = start_stub({"--keys", "physical"}, session.env());
  ASSERT_TRUE(stub.process->wait_for_out(" INFO key mode asked=physical keys=physical\n"))
      << stub.process->out() << stub.process->err();
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
  auto page = WsClient::connect(stub.port);
  ASSERT_TRUE(granted_in(page->read_text()));
  page->send_text(R"({"kind":"rc-key","usage":28,"down":true,"mods":{}})");  // KeyY
  page->send_text(R"({"kind":"rc-key","usage":28,"down":false,"mods":{}})");
  page->send_text(R"({"kind":"rc-type","text":"A@1"})");
  barrier(*page);
  page->send_text(R"({"kind":"rc-type","text":"x\u00f6"})");
  const std::string refused = page->read_text();
  EXPECT_NE(refused.find("no key for \\\"\u00f6\\\" (U+00F6)"), std::string::npos) << refused;
  EXPECT_TRUE(observer.wait_until([&] {
    return observer.typed() == "yA@1" && observer.keys_down() == 0 && observer.modifiers().empty();
  })) << observer.typed()
      << ::testing::PrintToString(observer.events_starting("key "));
}

// Mutter ends a session's screen casts when the monitors change. Mutter 43 ends the whole
// session and the portal sends Closed; mutter 48 drops the streams and says nothing, its devices
// left running with the button a page holds still down (the stand-in's silent mode makes 43 do
// as 48 does). Either way the button is released, the grant is over with one warning, pages are
// told input is off, and the next request shares the monitors where they are now.
TEST(PortalSession, MonitorsMovedReleaseTheHeldButtonEndTheGrantAndTheNextOneSharesThemAnew) {
  for (const bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "streams dropped silently" : "session closed");
    HeadlessMutter session({.silent_stream_loss = silent});
    auto observer =
        std::make_unique<WaylandObserver>(session.socket_path(), HeadlessMutter::layout());
    RunningStub stub = start_stub({}, session.env());
    ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
    auto page = WsClient::connect(stub.port);
    ASSERT_TRUE(granted_in(page->read_text()));
    // A quarter across the 2304-pixel box, half way down its 768: on the left-hand monitor.
    const std::string move = R"({"kind":"rc-mouse-move","x":0.25,"y":0.5})";
    const auto at = [&](const char* output, double x, double y) {
      const auto spot = observer->pointer();
      return spot && spot->output == output && spot->x == x && spot->y == y;
    };
    const auto where = [&] {
      const auto spot = observer->pointer();
      return spot ? fmt::format("{} {},{}", spot->output, spot->x, spot->y) : "nowhere";
    };
    page->send_text(move);
    page->send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.25,"y":0.5})");
    barrier(*page);
    ASSERT_TRUE(observer->wait_until([&] { return at("Meta-0", 576, 384); })) << where();
    ASSERT_TRUE(observer->wait_until([&] { return observer->buttons_down() == 1; }));

    // The smaller monitor moved to the left.
    const WaylandObserver::Layout moved{{"Meta-1", {0, 0, 1024, 768}},
                                        {"Meta-0", {1024, 0, 1280, 720}}};
    session.arrange_monitors(moved);
    EXPECT_TRUE(observer->wait_until([&] { return observer->buttons_down() == 0; }))
        << ::testing::PrintToString(observer->events()) << stub.process->out();
    const auto ended = [](const std::string& out) {
      return out.find("WARN remote control ended") != std::string::npos ||
             out.find("WARN remote control was stopped") != std::string::npos;
    };
    EXPECT_TRUE(stub.process->wait_for_out_if(ended)) << stub.process->out();
    auto next = WsClient::connect(stub.port);
    const std::string hello = next->read_text();
    EXPECT_FALSE(granted_in(hello)) << hello;
    page->send_text(move);
    EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-error","code":"inject_failed")"));
    // Closed, when it comes too, ends nothing more.
    if (!silent) {
      EXPECT_TRUE(session.wait_for_portal_event("closed ")) << session.logs();
    }
    barrier(*page);
    const std::string out = stub.process->out();
    std::size_t warnings = 0;
    for (auto at = out.find("WARN remote control"); at != std::string::npos;
         at = out.find("WARN remote control", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << out;

    // Windows do not follow their monitors here: the observer's are made anew where they are.
    observer.reset();
    observer = std::make_unique<WaylandObserver>(session.socket_path(), moved);
    page->send_text(R"({"kind":"rc-request-permissions"})");
    ASSERT_TRUE(granted_in(page->read_text()));
    EXPECT_TRUE(observer->wait_until([&] {
      page->send_text(move);
      barrier(*page);
      return at("Meta-1", 576, 384);
    })) << where()
        << session.logs();
  }
}

// GNOME's clipboard is Xwayland's CLIPBOARD for the stub: what a page sets, an X client and a
// Wayland client paste; what an X client copies, the page reads.
TEST(PortalSession, TheClipboardGoesThroughXwaylandBothWays) {
  HeadlessMutter session({.xwayland = true});
  const EnvChanges env = session.env();
  RunningStub stub = start_stub({}, env);
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
  auto page = WsClient::connect(stub.port);
  const std::string hello = page->read_text();
  EXPECT_NE(hello.find(R"("caps":["mouse","keyboard","clipboard","text"])"), std::string::npos)
      << hello;

  const std::string outgoing = "Grüße \u2014 über Xwayland";
  const std::string outgoing_utf8 = "Grüße — über Xwayland";
  page->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":")" + outgoing + "\"}");
  barrier(*page);
  EXPECT_EQ(
      run("/usr/bin/xclip", {"-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, env, 5s).out,
      outgoing_utf8);
  // Mutter hands the selection to Wayland clients; wl-paste needs the keyboard the session made.
  std::string pasted;
  EXPECT_TRUE(DesktopUnderTest::wait_until([&] {
    pasted = run("/usr/bin/wl-paste", {"--no-newline"}, env, 5s).out;
    return pasted == outgoing_utf8;
  })) << pasted;

  const std::string file = ::testing::TempDir() + "/gnome-page-clipboard.txt";
  std::ofstream(file) << "from an X client";
  auto owner = Process::spawn("/usr/bin/xclip", {"-selection", "clipboard", "-quiet", file}, env);
  std::string value;
  EXPECT_TRUE(DesktopUnderTest::wait_until([&] {
    page->send_text(R"({"kind":"rc-clip-request"})");
    value = page->read_text();
    return value == R"({"kind":"rc-clip-value","kind2":"text","data":"from an X client"})";
  })) << value;
}

// A portal that stops answering holds back the input of the page that waits for it, and only
// that: another page is greeted and answered meanwhile, long before the stalled call times out
// (5 s, after which the stub warns that input through the portal fails).
TEST(PortalSession, AStalledPortalHoldsBackOnlyTheInputWaitingForIt) {
  HeadlessMutter session;
  RunningStub stub = start_stub({}, session.env());
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
  auto first = WsClient::connect(stub.port);
  ASSERT_TRUE(granted_in(first->read_text()));
  barrier(*first);
  session.pause_portal(true);
  first->send_text(R"({"kind":"rc-mouse-move","x":0.25,"y":0.5})");
  first->send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.25,"y":0.5})");
  auto second = WsClient::connect(stub.port);
  const std::string hello = second->read_text();
  second->send_text(R"({"kind":"rc-clip-request"})");
  const std::string value = second->read_text();
  const bool timed_out =
      stub.process->out().find("input through the desktop portal fails") != std::string::npos;
  session.pause_portal(false);
  EXPECT_TRUE(hello.starts_with(R"({"kind":"rc-hello")")) << hello;
  EXPECT_TRUE(value.starts_with(R"({"kind":"rc-clip-value")")) << value;
  EXPECT_FALSE(timed_out) << "the second page waited for the first page's stalled call\n"
                          << stub.process->out();
  // The held-back input goes out once the portal answers again, and the button is let go.
  first->send_text(R"({"kind":"rc-mouse-button","button":"left","down":false,"x":0.25,"y":0.5})");
  barrier(*first);
  EXPECT_FALSE(stub.process->wait(0ms).has_value()) << stub.process->err();
}

// What ends a granted session from outside: the compositor gone (the portal closes its sessions)
// or the portal itself gone (no Closed can come). Either way the stub serves on, a held key is
// not left to a session that no longer exists, and pages are told input is off.
TEST(PortalSession, TheCompositorOrThePortalGoneEndsTheGrantAndTheStubServesOn) {
  struct Case {
    const char* fault;
    void (HeadlessMutter::*kill)();
    const char* warning;
  };
  const Case cases[] = {
      {"compositor", &HeadlessMutter::kill_compositor,
       "WARN remote control was stopped on the desktop"},
      {"portal", &HeadlessMutter::kill_portal, "WARN the desktop portal stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    HeadlessMutter session;
    RunningStub stub = start_stub({}, session.env());
    ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
    auto page = WsClient::connect(stub.port);
    ASSERT_TRUE(granted_in(page->read_text()));
    page->send_text(R"({"kind":"rc-key","usage":225,"down":true,"mods":{}})");
    barrier(*page);
    (session.*c.kill)();
    EXPECT_TRUE(stub.process->wait_for_out(c.warning)) << stub.process->out();
    page->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{}})");
    const std::string error = page->read_text();
    EXPECT_TRUE(error.starts_with(R"({"kind":"rc-error","code":"inject_failed")")) << error;
    auto next = WsClient::connect(stub.port);
    const std::string hello = next->read_text();
    EXPECT_TRUE(hello.starts_with(R"({"kind":"rc-hello")")) << hello;
    EXPECT_FALSE(granted_in(hello)) << hello;
    EXPECT_FALSE(stub.process->wait(0ms).has_value()) << stub.process->err();
  }
}

}  // namespace
