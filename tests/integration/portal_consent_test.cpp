// The real binary on a headless GNOME session, through the portal stand-in: consent as the
// permission state (granted at start-up, refused, revoked, asked for by a page, kept for the
// next run).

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
  // What made mutter create the keyboard typed nothing. The release may still be on its way
  // when the character shows.
  EXPECT_TRUE(observer.wait_until([&] {
    return without_waking_shift(observer.events_starting("key ")) ==
           std::vector<std::string>{"key a down", "key a up"};
  })) << ::testing::PrintToString(observer.events_starting("key "));
  EXPECT_EQ(observer.modifiers(), "");
}

// --check asks nothing: it says that a dialog will ask, and that input waits for it.
TEST(PortalSession, TheCheckSaysADialogWillAskAndAsksNothing) {
  HeadlessMutter session;
  const RunResult check = run(stub_binary(), {"--check"}, session.env());
  EXPECT_EQ(check.status, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("|   GNOME takes input through the desktop portal's        |"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("|   your consent: a dialog asks you to allow remote       |"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("|   Wayland input:     CONSENT NEEDED (portal)            |"),
            std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find("|   Input waits for your consent in the desktop's dialog. |"),
            std::string::npos)
      << check.out;
  // GNOME's dialog leaves its switch off: shared without it, the screen is all it gives.
  std::string hint;
  for (std::size_t at = check.out.find("|   "); at != std::string::npos;
       at = check.out.find("|   ", at + 1)) {
    const std::size_t end = check.out.find("|", at + 1);
    std::string row = check.out.substr(at + 4, end - at - 4);
    row.erase(row.find_last_not_of(' ') + 1);
    hint += row + " ";
    at = end;
  }
  EXPECT_NE(hint.find("Allow it there, with \"Allow remote interaction\" turned on."),
            std::string::npos)
      << hint;
  EXPECT_EQ(session.portal_counts().prompts, 0u);
}

TEST(PortalSession, RefusedConsentWarnsAndNothingIsTyped) {
  HeadlessMutter session({.refuse = true});
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  RunningStub stub = start_stub({}, session.env());
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
  EXPECT_TRUE(stub.process->wait_for_out("WARN remote control was refused")) << stub.process->out();
  auto page = WsClient::connect(stub.port);
  const std::string hello = page->read_text();
  EXPECT_FALSE(granted_in(hello)) << hello;
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{}})");
  const std::string error = page->read_text();
  EXPECT_TRUE(error.starts_with(R"({"kind":"rc-error","code":"inject_failed")")) << error;
  page->send_text(R"({"kind":"rc-type","text":"no"})");
  barrier(*page);
  EXPECT_EQ(session.portal_counts().sessions, 0u);
  EXPECT_EQ(observer.typed(), "");
  EXPECT_EQ(observer.events_starting("key "), std::vector<std::string>{});
}

TEST(PortalSession, RevokedMidSessionReleasesTheHeldKeyAndTheNextRequestAsksAgain) {
  HeadlessMutter session;
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  RunningStub stub = start_stub({}, session.env());
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
  auto page = WsClient::connect(stub.port);
  ASSERT_TRUE(granted_in(page->read_text()));
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{"ctrl":true}})");
  barrier(*page);
  ASSERT_TRUE(observer.wait_until([&] { return observer.keys_down() == 2; }))
      << ::testing::PrintToString(observer.events_starting("key "));

  EXPECT_EQ(session.revoke(), 1u);
  EXPECT_TRUE(observer.wait_until([&] { return observer.keys_down() == 0; }))
      << ::testing::PrintToString(observer.events_starting("key "));
  EXPECT_EQ(observer.modifiers(), "");
  EXPECT_TRUE(stub.process->wait_for_out("WARN remote control was stopped on the desktop"))
      << stub.process->out();
  page->send_text(R"({"kind":"rc-key","usage":5,"down":true,"mods":{}})");
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-error","code":"inject_failed")"));

  page->send_text(R"({"kind":"rc-request-permissions"})");
  const std::string answer = page->read_text();
  EXPECT_TRUE(granted_in(answer)) << answer;
  EXPECT_EQ(session.portal_counts().prompts, 2u);
  page->send_text(R"({"kind":"rc-key","usage":5,"down":true,"mods":{}})");
  page->send_text(R"({"kind":"rc-key","usage":5,"down":false,"mods":{}})");
  barrier(*page);
  // Ctrl+A typed a control character before; the new session types b alone, no Ctrl left.
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed().ends_with("b"); }))
      << ::testing::PrintToString(observer.events()) << stub.process->out() << session.logs();
  // The release may still be on its way when the character shows.
  const auto last_two = [&] {
    const std::vector<std::string> keys = observer.events_starting("key ");
    return std::vector<std::string>(keys.end() - std::min<std::size_t>(2, keys.size()), keys.end());
  };
  EXPECT_TRUE(observer.wait_until([&] {
    return last_two() == std::vector<std::string>{"key b down", "key b up"} &&
           observer.keys_down() == 0;
  })) << ::testing::PrintToString(observer.events_starting("key "));
}

TEST(PortalSession, WithoutPromptsAPagesPermissionRequestStartsTheSession) {
  HeadlessMutter session;
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  RunningStub stub = start_stub({"--no-permission-prompt"}, session.env());
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
  auto page = WsClient::connect(stub.port);
  EXPECT_FALSE(granted_in(page->read_text()));
  EXPECT_EQ(session.portal_counts().prompts, 0u);

  page->send_text(R"({"kind":"rc-request-permissions"})");
  const std::string answer = page->read_text();
  EXPECT_TRUE(granted_in(answer)) << answer;
  EXPECT_EQ(session.portal_counts().prompts, 1u);
  EXPECT_EQ(session.portal_counts().sessions, 1u);
  page->send_text(R"({"kind":"rc-type","text":"ok"})");
  barrier(*page);
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed() == "ok"; })) << observer.typed();
  // A second request while the session runs asks nothing.
  page->send_text(R"({"kind":"rc-request-permissions"})");
  EXPECT_TRUE(granted_in(page->read_text()));
  EXPECT_EQ(session.portal_counts().prompts, 1u);
}

// A portal that keeps grants (RemoteDesktop version 2): the first start asks and the token it
// hands out is kept where only the user reads it; the next start resumes the grant without a
// dialog; a token the portal no longer knows is dropped and the dialog asks again.
TEST(PortalSession, AKeptGrantStartsTheNextRunSilentlyAndAStaleOneAsksAgain) {
  HeadlessMutter session({.portal_version = 2});
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  const std::filesystem::path state =
      ::testing::TempDir() + "/portal-state-" + std::to_string(::getpid());
  std::filesystem::remove_all(state);
  EnvChanges env = session.env();
  env["XDG_STATE_HOME"] = state.string();
  const std::filesystem::path kept = state / "quorvane-rc-stub" / "portal-restore-token";
  const auto kept_token = [&] {
    std::ifstream in(kept);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // One run of the stub: granted at start-up, a key typed, then stopped as Ctrl-C would.
  const auto run_once = [&](const std::string& letter, int usage) {
    RunningStub stub = start_stub({}, env);
    ASSERT_TRUE(stub.process->wait_for_out("the desktop portal granted remote control"))
        << stub.process->out() << stub.process->err() << session.logs();
    auto page = WsClient::connect(stub.port);
    ASSERT_TRUE(granted_in(page->read_text()));
    page->send_text(
        fmt::format(R"({{"kind":"rc-key","usage":{},"down":true,"mods":{{}}}})", usage));
    page->send_text(
        fmt::format(R"({{"kind":"rc-key","usage":{},"down":false,"mods":{{}}}})", usage));
    barrier(*page);
    EXPECT_TRUE(observer.wait_until([&] { return observer.typed().ends_with(letter); }))
        << observer.typed();
    stub.process->signal(SIGINT);
    EXPECT_EQ(stub.process->wait(), 0) << stub.process->out();
  };

  run_once("a", 4);
  EXPECT_EQ(session.portal_counts().prompts, 1u);
  const std::string first = kept_token();
  EXPECT_FALSE(first.empty());
  struct stat file = {};
  ASSERT_EQ(::stat(kept.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(kept.parent_path().c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0700u);

  // A dialog now would refuse: the second start must not need one.
  session.refuse_consent(true);
  run_once("b", 5);
  EXPECT_EQ(session.portal_counts().prompts, 1u) << session.logs();
  const std::string second = kept_token();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(second, first);  // the portal's tokens serve once; the new one is kept

  // The stand-in has forgotten the kept token once it served: put the used one back.
  {
    std::ofstream out(kept, std::ios::trunc);
    out << first;
  }
  session.refuse_consent(false);
  run_once("c", 6);
  EXPECT_EQ(session.portal_counts().prompts, 2u) << session.logs();
  EXPECT_NE(kept_token(), first);
  std::filesystem::remove_all(state);
}

}  // namespace
