// The real binary against the portal as GNOME's really answers: a grant is what Start says it is
// (its "Allow remote interaction" switch is off in every new dialog), a session whose streams
// vanish ends as a closed one does, and no portal request keeps the stub from serving pages.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "portal_page.h"
#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "wayland/headless_mutter.h"
#include "wayland/wayland_observer.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& text, const std::string& needle) {
  return text.find(needle) != std::string::npos;
}

// The banner's text without its borders, its rows joined: a hint reads as one sentence.
std::string banner_text(const std::string& output) {
  std::istringstream in(output);
  std::string joined;
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("|") || line.size() < 2) continue;
    std::string row = line.substr(1, line.size() - 2);
    row.erase(0, row.find_first_not_of(' '));
    row.erase(row.find_last_not_of(' ') + 1);
    if (!row.empty()) joined += (joined.empty() ? "" : " ") + row;
  }
  return joined;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A state directory of the test's own, where the stub keeps the portal's token.
struct KeptToken {
  KeptToken() : state(::testing::TempDir() + "/portal-grant-" + std::to_string(::getpid())) {
    std::filesystem::remove_all(state);
  }
  ~KeptToken() { std::filesystem::remove_all(state); }
  [[nodiscard]] std::filesystem::path file() const {
    return state / "quorvane-rc-stub" / "portal-restore-token";
  }
  [[nodiscard]] std::string read() const {
    std::ifstream in(file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write(const std::string& token) const {
    std::filesystem::create_directories(file().parent_path());
    std::filesystem::permissions(file().parent_path(), std::filesystem::perms::owner_all);
    std::ofstream(file(), std::ios::trunc) << token;
    std::filesystem::permissions(
        file(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::filesystem::path state;
};

const std::string kSwitchWarning =
    "WARN the desktop portal's dialog shared the screen without remote interaction: turn on "
    "\"Allow remote interaction\"";

// GNOME's dialog with its switch left off shares the screen and answers devices 0, with a
// restore token on a portal that keeps grants. That is no grant: the greeting, the banner, the
// log and each refused event say so and name the switch; no token of it is kept, so the next
// start shows the dialog again rather than resuming a grant without input.
TEST(PortalGrant, SharedWithTheSwitchOffIsNoGrantAndNamesTheSwitch) {
  HeadlessMutter session({.portal_version = 2, .interaction = false});
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  KeptToken kept;
  EnvChanges env = session.env();
  env["XDG_STATE_HOME"] = kept.state.string();
  {
    RunningStub stub = start_stub({}, env);
    ASSERT_TRUE(stub.process->wait_for_out(kSwitchWarning)) << stub.process->out();
    ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
    EXPECT_TRUE(session.wait_for_portal_event("started ")) << session.logs();
    EXPECT_FALSE(contains(stub.process->out(), "granted remote control")) << stub.process->out();
    EXPECT_FALSE(contains(stub.process->out(), "looks ready")) << stub.process->out();
    const std::string banner = banner_text(stub.process->err());
    EXPECT_TRUE(contains(banner, "CONSENT NEEDED (portal)")) << banner;
    EXPECT_TRUE(contains(banner, "with \"Allow remote interaction\" turned on")) << banner;
    EXPECT_TRUE(contains(banner,
                         "Last time the screen was shared with \"Allow remote "
                         "interaction\" off"))
        << banner;

    auto page = WsClient::connect(stub.port);
    const std::string hello = page->read_text();
    EXPECT_FALSE(granted_in(hello)) << hello;
    page->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{}})");
    const std::string error = page->read_text();
    EXPECT_TRUE(error.starts_with(R"({"kind":"rc-error","code":"inject_failed")")) << error;
    EXPECT_FALSE(std::filesystem::exists(kept.file())) << kept.read();
    // The portal's session, sharing the screen for nothing, is not left open.
    EXPECT_TRUE(session.wait_for_portal_event("closed ")) << session.logs();
    stub.process->signal(SIGINT);
    EXPECT_EQ(stub.process->wait(), 0);
  }
  EXPECT_EQ(session.portal_counts().prompts, 1u);

  // The next start asks again; with the switch on this time, the grant is kept.
  session.allow_interaction(true);
  RunningStub stub = start_stub({}, env);
  ASSERT_TRUE(stub.process->wait_for_out("the desktop portal granted remote control"))
      << stub.process->out() << session.logs();
  EXPECT_EQ(session.portal_counts().prompts, 2u);
  auto page = WsClient::connect(stub.port);
  EXPECT_TRUE(granted_in(page->read_text()));
  page->send_text(R"({"kind":"rc-type","text":"ok"})");
  barrier(*page);
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed() == "ok"; })) << observer.typed();
  EXPECT_FALSE(kept.read().empty());
}

// A token kept from a grant without input (Debian 13's portal resumes it, devices 0, without a
// dialog) is forgotten, and the dialog asks at once: the user is not left with a silent start
// that never has input.
TEST(PortalGrant, AKeptGrantWithoutInputIsForgottenAndTheDialogAsks) {
  HeadlessMutter session({.portal_version = 2});
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  KeptToken kept;
  const std::string without_input = session.keep_grant(0);
  ASSERT_FALSE(without_input.empty());
  kept.write(without_input);
  EnvChanges env = session.env();
  env["XDG_STATE_HOME"] = kept.state.string();
  RunningStub stub = start_stub({}, env);
  ASSERT_TRUE(stub.process->wait_for_out("the desktop portal granted remote control"))
      << stub.process->out() << session.logs();
  EXPECT_TRUE(contains(stub.process->out(), "kept grant has no remote interaction: asking again"))
      << stub.process->out();
  EXPECT_EQ(session.portal_counts().prompts, 1u) << session.logs();
  EXPECT_EQ(session.portal_counts().sessions, 1u) << session.logs();
  const std::string now_kept = kept.read();
  EXPECT_FALSE(now_kept.empty());
  EXPECT_NE(now_kept, without_input);
  auto page = WsClient::connect(stub.port);
  EXPECT_TRUE(granted_in(page->read_text()));
  page->send_text(R"({"kind":"rc-type","text":"k"})");
  barrier(*page);
  EXPECT_TRUE(observer.wait_until([&] { return observer.typed() == "k"; })) << observer.typed();
}

// Streams the portal no longer has (mutter 48 drops them and says nothing): the first move that
// learns it ends the grant as Closed would, once, and the button a page held is released through
// the session's devices, which mutter keeps, before the session is closed.
TEST(PortalGrant, StreamsGoneSilentlyEndTheGrantAndTheHeldButtonIsReleased) {
  HeadlessMutter session;
  WaylandObserver observer(session.socket_path(), HeadlessMutter::layout());
  RunningStub stub = start_stub({}, session.env());
  ASSERT_TRUE(stub.process->wait_for_out("PortalInjector ready")) << stub.process->err();
  auto page = WsClient::connect(stub.port);
  ASSERT_TRUE(granted_in(page->read_text()));
  page->send_text(R"({"kind":"rc-mouse-move","x":0.25,"y":0.5})");
  page->send_text(R"({"kind":"rc-mouse-button","button":"left","down":true,"x":0.25,"y":0.5})");
  barrier(*page);
  ASSERT_TRUE(observer.wait_until([&] { return observer.buttons_down() == 1; }))
      << ::testing::PrintToString(observer.events());

  EXPECT_EQ(session.drop_streams(), 1u);
  page->send_text(R"({"kind":"rc-mouse-move","x":0.75,"y":0.5})");
  const std::string error = page->read_text();
  EXPECT_TRUE(error.starts_with(R"({"kind":"rc-error","code":"inject_failed")")) << error;
  EXPECT_TRUE(observer.wait_until([&] { return observer.buttons_down() == 0; }))
      << ::testing::PrintToString(observer.events()) << stub.process->out();
  EXPECT_TRUE(session.wait_for_portal_event("closed ")) << session.logs();
  auto next = WsClient::connect(stub.port);
  const std::string hello = next->read_text();
  EXPECT_FALSE(granted_in(hello)) << hello;
  page->send_text(R"({"kind":"rc-mouse-move","x":0.75,"y":0.5})");
  EXPECT_TRUE(page->read_text().starts_with(R"({"kind":"rc-error","code":"inject_failed")"));
  const std::string out = stub.process->out();
  // One warning for the grant; each refused event is the session's own line.
  EXPECT_EQ(count_of(out, "WARN remote control"), 1u) << out;
  EXPECT_EQ(count_of(out, "WARN remote control ended: the desktop's screen-cast streams are gone"),
            1u)
      << out;
  EXPECT_FALSE(contains(out, "input through the desktop portal fails")) << out;

  // Asked again, the new session has streams of its own.
  page->send_text(R"({"kind":"rc-request-permissions"})");
  EXPECT_TRUE(granted_in(page->read_text()));
  EXPECT_EQ(session.portal_counts().prompts, 2u);
  EXPECT_TRUE(observer.wait_until([&] {
    page->send_text(R"({"kind":"rc-mouse-move","x":0.25,"y":0.5})");
    barrier(*page);
    const auto spot = observer.pointer();
    return spot && spot->output == "Meta-0" && spot->x == 576 && spot->y == 384;
  }));
}

// Start that never answers (the real portal without PipeWire, its socket left behind): start-up
// waits for it as for a user who has not clicked yet, then serves; the next permission request
// asks anew instead of waiting on the request given up on.
TEST(PortalGrant, AStartThatNeverAnswersCostsAWaitNotTheService) {
  HeadlessMutter session;
  session.answer_start(false);
  RunningStub stub = start_stub({}, session.env());
  auto page = WsClient::connect(stub.port, {.timeout = 60s});
  const std::string hello = page->read_text();
  EXPECT_TRUE(hello.starts_with(R"({"kind":"rc-hello")")) << hello;
  EXPECT_FALSE(granted_in(hello)) << hello;
  EXPECT_TRUE(session.wait_for_portal_event("start unanswered ")) << session.logs();

  session.answer_start(true);
  page->send_text(R"({"kind":"rc-request-permissions"})");
  const std::string answer = page->read_text();
  EXPECT_TRUE(granted_in(answer)) << answer << stub.process->out() << session.logs();
  EXPECT_TRUE(contains(stub.process->out(), "WARN the desktop portal never answered"))
      << stub.process->out();
  EXPECT_EQ(session.portal_counts().sessions, 1u);  // the one given up on was closed
}

// A portal that answers nothing at all (stopped): start-up asks it only briefly, warns once and
// serves pages; their input fails rather than waits.
TEST(PortalGrant, APortalThatAnswersNothingCostsAWarningNotTheService) {
  HeadlessMutter session;
  session.pause_portal(true);
  RunningStub stub = start_stub({}, session.env());
  auto page = WsClient::connect(stub.port, {.timeout = 60s});
  const std::string hello = page->read_text();
  EXPECT_TRUE(hello.starts_with(R"({"kind":"rc-hello")")) << hello;
  EXPECT_FALSE(granted_in(hello)) << hello;
  page->send_text(R"({"kind":"rc-request-permissions"})");
  EXPECT_FALSE(granted_in(page->read_text()));
  session.pause_portal(false);
  EXPECT_EQ(count_of(stub.process->out(), "WARN the desktop portal does not answer"), 1u)
      << stub.process->out();
  EXPECT_FALSE(stub.process->wait(0ms).has_value()) << stub.process->err();
}

}  // namespace
