// The real binary on a headless GNOME session, through the portal stand-in: consent as the
// permission state (granted at start-up, refused, revoked, asked for by a page), and what a
// compositor that goes away leaves.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <iostream>
#include <string>

#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "wayland/headless_mutter.h"
#include "wayland/wayland_observer.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

bool granted_in(const std::string& message) {
  return message.find(R"("wayland_inject":true)") != std::string::npos;
}

// Answered only after every message before it is done.
void barrier(WsClient& page) {
  page.send_text(R"({"kind":"rc-clip-request"})");
  page.read_text();
}

TEST(PortalSession, AtStartUpTheSessionStartsAndThePagesFirstKeyArrives) {
  HeadlessMutter session;
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  RunningStub stub = start_stub({}, session.env());
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready"))
      << stub.process->out() << stub.process->err();
  EXPECT_EQ(session.portal_counts().prompts, 1u);
  auto page = WsClient::connect(stub.port);
  const std::string hello = page->read_text();
  EXPECT_TRUE(granted_in(hello)) << hello;
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{}})");
  page->send_text(R"({"kind":"rc-key","usage":4,"down":false,"mods":{}})");
  barrier(*page);
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed() == "a"; }))
      << "typed \"" << observer.typed() << "\"; keys "
      << ::testing::PrintToString(observer.events_starting("key ")) << stub.process->out()
      << stub.process->err();
  // What made mutter create the keyboard typed nothing: at most a lone Shift release came first.
  std::vector<std::string> keys = observer.events_starting("key ");
  if (!keys.empty() && keys.front().starts_with("key Shift_L up")) keys.erase(keys.begin());
  EXPECT_EQ(keys, (std::vector<std::string>{"key a down", "key a up"}));
  EXPECT_EQ(observer.modifiers(), "");
}

}  // namespace
