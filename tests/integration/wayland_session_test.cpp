// The real binary on Wayland sessions: the check, the greeting and the permission answer name
// what works (sway: the wlroots backend and everything; weston: none of the protocols, so a hint
// naming weston and what it lacks), and a compositor that dies under a running stub is handled
// like a lost display.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/process.h"
#include "support/stub.h"
#include "support/ws_client.h"
#include "support/xvfb.h"
#include "wayland/headless_compositor.h"

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

const std::string kSwayBanner =
    "+---------------------------------------------------------+\n"
    "| quorvane-rc-stub permission check                       |\n"
    "|   OS:                Linux                              |\n"
    "|   X11 injection:     NOT REACHABLE                      |\n"
    "|   Wayland input:     wlroots backend                    |\n"
    "|                                                         |\n"
    "|   Input injection looks ready.                          |\n"
    "+---------------------------------------------------------+\n";

const std::string kKdeBanner =
    "+---------------------------------------------------------+\n"
    "| quorvane-rc-stub permission check                       |\n"
    "|   OS:                Linux                              |\n"
    "|   X11 injection:     NOT REACHABLE                      |\n"
    "|   Wayland input:     kde backend                        |\n"
    "|                                                         |\n"
    "|   Input injection looks ready.                          |\n"
    "+---------------------------------------------------------+\n";

const std::string kNoBackendBanner =
    "+---------------------------------------------------------+\n"
    "| quorvane-rc-stub permission check                       |\n"
    "|   OS:                Linux                              |\n"
    "|   X11 injection:     NOT REACHABLE                      |\n"
    "|   Wayland input:     NOT AVAILABLE                      |\n"
    "|                                                         |\n"
    "|   Input injection WILL FAIL until the above is fixed.   |\n"
    "|                                                         |\n"
    "|   weston offers no zwlr_virtual_pointer_manager_v1,     |\n"
    "|   zwp_virtual_keyboard_manager_v1, wl_seat and          |\n"
    "|   org_kde_kwin_fake_input. Wayland input works on       |\n"
    "|   wlroots compositors (sway, labwc, river, Hyprland,    |\n"
    "|   wayfire) and on KDE Plasma 5.27 or later. On weston,  |\n"
    "|   switch to an X11 session (log out, pick a             |\n"
    "|   non-Wayland option at the login screen).              |\n"
    "+---------------------------------------------------------+\n";

std::string hello(const std::string& caps, bool wayland_inject) {
  return R"({"kind":"rc-hello","version":"0.2.2","caps":)" + caps +
         R"(,"permissions":{"accessibility":null,"input_monitoring":null,"x11_inject":false,)" +
         R"("wayland_inject":)" + (wayland_inject ? "true" : "false") +
         R"(,"windows_input":null,"os":"linux"}})";
}

std::string permissions(bool wayland_inject) {
  return R"({"kind":"rc-permissions","permissions":{"accessibility":null,"input_monitoring":null,)"
         R"("x11_inject":false,"wayland_inject":)" +
         std::string(wayland_inject ? "true" : "false") + R"(,"windows_input":null,"os":"linux"}})";
}

TEST(WaylandSession, OnSwayTheCheckIsReadyAndPagesAreToldEverythingWorks) {
  HeadlessCompositor sway;
  const RunResult check = run(stub_binary(), {"--check"}, sway.env());
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.out, kSwayBanner);

  RunningStub stub = start_stub({}, sway.env());
  ASSERT_TRUE(stub.process->wait_for_out("WlrootsInjector ready"));
  EXPECT_TRUE(stub.process->wait_for_out("permission probe: input injection looks ready"));
  EXPECT_EQ(stub.process->err(), "");  // no banner when ready
  auto page = WsClient::connect(stub.port);
  EXPECT_EQ(page->read_text(), hello(R"(["mouse","keyboard","clipboard","text"])", true));
  page->send_text(R"({"kind":"rc-request-permissions"})");
  EXPECT_EQ(page->read_text(), permissions(true));
}

// KWin offers fake input to the stub only while a desktop entry names its executable: with it
// the check is ready, without it input is not available (the clipboard still is).
TEST(WaylandSession, OnKwinTheCheckNeedsTheDesktopEntry) {
  HeadlessCompositor granted(HeadlessCompositor::Kind::Kwin);
  const RunResult ready = run(stub_binary(), {"--check"}, granted.env());
  EXPECT_EQ(ready.status, 0) << ready.err;
  EXPECT_EQ(ready.out, kKdeBanner);

  HeadlessCompositor refused(HeadlessCompositor::Kind::Kwin, {}, false);
  const RunResult check = run(stub_binary(), {"--check"}, refused.env());
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.out.find("Wayland input:     NOT AVAILABLE"), std::string::npos) << check.out;
  // The hint names the file KWin needs, where it belongs and what it must say. Its rows are read
  // back without the spaces: a path wider than the box is cut over two rows.
  const auto unspaced = [](std::string text) {
    std::erase(text, ' ');
    return text;
  };
  std::string words;
  for (std::size_t at = 0; at < check.out.size();) {
    const std::size_t end = check.out.find('\n', at);
    std::string line = check.out.substr(at, end - at);
    at = end == std::string::npos ? check.out.size() : end + 1;
    if (line.size() < 4 || line.front() != '|') continue;
    words += unspaced(line.substr(1, line.size() - 2));
  }
  EXPECT_NE(
      words.find(unspaced("quorvane-rc-stub.desktop is missing. It needs Exec=" + stub_binary())),
      std::string::npos)
      << words;
  EXPECT_NE(words.find("X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input"), std::string::npos)
      << words;
}

TEST(WaylandSession, WithoutTheProtocolsTheHintNamesTheCompositorAndWhatItLacks) {
  HeadlessCompositor weston(HeadlessCompositor::Kind::Weston);
  const RunResult check = run(stub_binary(), {"--check"}, weston.env());
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.out, kNoBackendBanner);

  // No DISPLAY: no clipboard either, and the X11 injector cannot be built.
  RunningStub stub = start_stub({}, weston.env());
  ASSERT_TRUE(stub.process->wait_for_out("falling back to dry-run"));
  // The banner goes to stderr after the choice is logged: wait for it there.
  const auto hinted = [&] {
    return stub.process->err().find("weston offers no zwlr_virtual_pointer_manager_v1") !=
           std::string::npos;
  };
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !hinted() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(hinted()) << stub.process->err();
  auto page = WsClient::connect(stub.port);
  EXPECT_EQ(page->read_text(), hello("[]", false));

  // With Xwayland's DISPLAY (an Xvfb stands in), the X11 clipboard works there.
  Xvfb xwayland;
  EnvChanges env = weston.env();
  env["DISPLAY"] = xwayland.display();
  RunningStub with_display = start_stub({}, env);
  auto second = WsClient::connect(with_display.port);
  EXPECT_EQ(second->read_text(), hello(R"(["clipboard"])", false));
}

class WaylandSessionDeath : public ::testing::TestWithParam<HeadlessCompositor::Kind> {};
INSTANTIATE_TEST_SUITE_P(Compositors, WaylandSessionDeath,
                         ::testing::Values(HeadlessCompositor::Kind::Sway,
                                           HeadlessCompositor::Kind::Kwin),
                         [](const auto& info) {
                           return info.param == HeadlessCompositor::Kind::Kwin ? "Kwin" : "Sway";
                         });

TEST_P(WaylandSessionDeath, ACompositorThatDiesTurnsCallsIntoErrorsAndTheProcessLives) {
  const bool kwin = GetParam() == HeadlessCompositor::Kind::Kwin;
  auto sway = std::make_unique<HeadlessCompositor>(GetParam());
  RunningStub stub = start_stub({}, sway->env());
  ASSERT_TRUE(stub.process->wait_for_out(kwin ? "KwinInjector ready" : "WlrootsInjector ready"));
  auto page = WsClient::connect(stub.port);
  page->read_text();
  page->send_text(R"({"kind":"rc-key","usage":4,"down":true,"mods":{"shift":true}})");
  page->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":"before"})");
  page->send_text(R"({"kind":"rc-clip-request"})");
  EXPECT_EQ(page->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":"before"})");
  sway->kill();

  page->send_text(R"({"kind":"rc-mouse-move","x":0.5,"y":0.5})");
  EXPECT_EQ(page->read_text(),
            R"({"kind":"rc-error","code":"inject_failed","message":"main_display failed"})");
  page->send_text(R"({"kind":"rc-key","usage":5,"down":true,"mods":{"shift":true}})");
  EXPECT_EQ(
      page->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0005"})");
  page->send_text(R"({"kind":"rc-clip-set","kind2":"text","data":"after"})");
  EXPECT_EQ(page->read_text(),
            R"({"kind":"rc-error","code":"inject_failed","message":"clipboard set_text failed"})");
  page->send_text(R"({"kind":"rc-release-all"})");
  EXPECT_EQ(
      page->read_text(),
      R"({"kind":"rc-error","code":"inject_failed","message":"key() failed for HID 0x0004"})");
  page->send_text(R"({"kind":"rc-clip-request"})");  // the selection died with the compositor
  EXPECT_EQ(page->read_text(), R"({"kind":"rc-clip-value","kind2":"text","data":""})");

  auto late = WsClient::connect(stub.port);
  EXPECT_EQ(late->read_text(), hello("[]", false));
  page->close();
  late->close();
  EXPECT_FALSE(stub.process->wait(200ms).has_value()) << "the stub ended: " << stub.process->err();
  stub.process->signal(SIGINT);
  EXPECT_EQ(stub.process->wait(10s), 0);
}

}  // namespace
