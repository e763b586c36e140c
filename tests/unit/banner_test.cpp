#include "permissions/banner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "support/banner_examples.h"
#include "support/scoped_env.h"

namespace {

const std::optional<bool> na;

PermissionReport make(std::optional<bool> accessibility, std::optional<bool> input_monitoring,
                      std::optional<bool> x11_inject, std::optional<bool> windows_input,
                      std::string os = "linux") {
  return PermissionReport{accessibility, input_monitoring, x11_inject, windows_input,
                          std::move(os)};
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

std::string strip_sgr(const std::string& text) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, sgr, "");
}

std::size_t scalar_values(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The hint paragraph as wrapped lines, read back from a colourless banner.
std::vector<std::string> hint_lines(const std::string& banner) {
  const std::vector<std::string> lines = split_lines(banner);
  std::vector<std::string> hint;
  bool after_verdict_gap = false;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find("WILL FAIL") != std::string::npos) {
      after_verdict_gap = true;
      ++i;  // the blank row
      continue;
    }
    if (!after_verdict_gap) continue;
    // Between "|   " and "  |", whatever the line's characters take in bytes.
    std::string body = lines[i].substr(4, lines[i].size() - 7);
    body.erase(body.find_last_not_of(' ') + 1);
    hint.push_back(body);
  }
  return hint;
}

// The session type as the environment would hand it over: unset is nullopt.
std::optional<std::string_view> session_of(const char* value) {
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

const char* const ready_example = testing_support::kReadyBanner;
const char* const unreachable_example = testing_support::kUnreachableBanner;

}  // namespace

TEST(Banner, MatchesTheTwoExamplesByteForByte) {
  EXPECT_EQ(render_permission_banner(make(na, na, true, na), false, "x11"), ready_example);
  EXPECT_EQ(render_permission_banner(make(na, na, false, na), false, "x11"), unreachable_example);
  EXPECT_EQ(render_permission_banner(make(na, na, false, na), false, std::nullopt),
            unreachable_example);
}

TEST(Banner, ColourWrapsEachRoleAndStripsBackToThePlainBanner) {
  const std::string ready = render_permission_banner(make(na, na, true, na), true, std::nullopt);
  EXPECT_NE(
      ready.find("|   X11 injection:     \x1b[32mreachable\x1b[0m" + std::string(26, ' ') + "|"),
      std::string::npos);
  EXPECT_NE(ready.find("|   \x1b[32mInput injection looks ready.\x1b[0m"), std::string::npos);
  EXPECT_EQ(strip_sgr(ready), ready_example);

  const std::string blocked = render_permission_banner(make(na, na, false, na), true, std::nullopt);
  EXPECT_NE(blocked.find("\x1b[31mNOT REACHABLE\x1b[0m"), std::string::npos);
  EXPECT_NE(
      blocked.find("|   \x1b[33mInput injection WILL FAIL until the above is fixed.\x1b[0m   |"),
      std::string::npos);
  EXPECT_NE(blocked.find("|   \x1b[2mrunning." + std::string(44, ' ') + "\x1b[0m  |"),
            std::string::npos);
  EXPECT_EQ(strip_sgr(blocked), unreachable_example);
  EXPECT_EQ(render_permission_banner(make(na, na, false, na), false, std::nullopt).find('\x1b'),
            std::string::npos);
}

// The default mode adds no row, so its banners are the ones above; a mode asked for is named, and
// a fallback says why.
const std::optional<std::string> kKeysRows[] = {
    keys_row_value(KeyMode::Us, KeyMode::Us),
    keys_row_value(KeyMode::Physical, KeyMode::Physical),
    keys_row_value(KeyMode::Physical, KeyMode::Us),
};

TEST(Banner, AKeyModeAskedForIsARowAfterTheChecks) {
  EXPECT_EQ(kKeysRows[0], std::nullopt);
  EXPECT_EQ(kKeysRows[1], "physical (desktop layout decides)");
  EXPECT_EQ(kKeysRows[2], "us (physical needs evdev keycodes)");
  const std::string banner =
      render_permission_banner(make(na, na, true, na), false, "x11", *kKeysRows[1]);
  const std::string row = "|   Keys:              physical (desktop layout decides)  |\n";
  EXPECT_NE(banner.find("|   X11 injection:     reachable                          |\n" + row),
            std::string::npos)
      << banner;
}

TEST(Banner, EveryLineIsFiftyNineColumnsForEveryShape) {
  const std::optional<bool> states[] = {std::nullopt, true, false};
  const char* sessions[] = {nullptr, "wayland"};
  const char* os_words[] = {"linux", "macos", "windows", "plan\xc3\xa9t"};
  for (const char* s : sessions) {
    for (const auto& a : states)
      for (const auto& i : states)
        for (const auto& x : states)
          for (const auto& w : states)
            for (const char* os : os_words)
              for (const bool colour : {false, true})
                for (const auto& keys : kKeysRows) {
                  const std::string banner =
                      render_permission_banner(make(a, i, x, w, os), colour, session_of(s), keys);
                  for (const std::string& line : split_lines(banner)) {
                    SCOPED_TRACE(line);
                    const std::string plain = strip_sgr(line);
                    ASSERT_EQ(scalar_values(plain), 59u);
                    ASSERT_TRUE(plain.front() == '+' || plain.front() == '|');
                    ASSERT_TRUE(plain.back() == '+' || plain.back() == '|');
                    if (!colour) {
                      ASSERT_EQ(line.find('\x1b'), std::string::npos);
                    }
                  }
                  ASSERT_NE(banner.back(), '\n');
                }
  }
}

TEST(Banner, PicksTheHintByFirstFailedCheck) {
  const struct {
    const char* name;
    PermissionReport report;
    const char* session;
    std::vector<std::string> hint;
  } cases[] = {
      {"accessibility before x11",
       make(false, na, false, na, "macos"),
       "wayland",
       {"Open System Settings > Privacy & Security >",
        "Accessibility, find quorvane-rc-stub in the list and",
        "toggle it on. If it isn't listed, drag the helper",
        "binary in via the + button. You may need to quit and",
        "relaunch the helper after granting permission."}},
      {"wayland session",
       make(na, na, false, na),
       "WAYLAND",
       {"Wayland input works on wlroots compositors (sway,",
        "labwc, river, Hyprland, wayfire) and on KDE Plasma",
        "5.27 or later. On GNOME and elsewhere, switch to an",
        "X11 session (log out, pick a non-Wayland option at", "the login screen)."}},
      {"padded wayland is not wayland",
       make(na, na, false, na),
       " wayland",
       {"Helper can't reach the X server. Check the DISPLAY",
        "env var (commonly :0) and confirm an X11 session is", "running."}},
      {"x11 before send input",
       make(na, na, false, false),
       "tty",
       {"Helper can't reach the X server. Check the DISPLAY",
        "env var (commonly :0) and confirm an X11 session is", "running."}},
      {"send input",
       make(na, na, na, false, "windows"),
       nullptr,
       {"Right-click quorvane-rc-stub.exe and choose \"Run as",
        "administrator\". Some interactive sessions",
        "(UAC-elevated windows, the secure desktop) require",
        "elevation before SendInput will reach them."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hint_lines(render_permission_banner(c.report, false, session_of(c.session))), c.hint);
  }
}

// A backend's own hint may name a path wider than the box: it is cut at the width, in whole
// characters, and the rows keep the border where it belongs.
TEST(Banner, AHintWordWiderThanTheBoxIsCutAtTheWidth) {
  PermissionReport report = make(na, na, false, na);
  const std::string path = "/home/j\xc3\xbcrgen/.local/share/applications/quorvane-rc-stub.desktop";
  report.hint = "Missing: " + path + " and " + path + path + " too";
  for (const bool colour : {false, true}) {
    const std::string banner = render_permission_banner(report, colour, "wayland");
    for (const std::string& line : split_lines(banner)) {
      SCOPED_TRACE(line);
      EXPECT_EQ(scalar_values(strip_sgr(line)), 59u);
    }
  }
  EXPECT_EQ(hint_lines(render_permission_banner(report, false, "wayland")),
            (std::vector<std::string>{
                "Missing:",
                "/home/j\xc3\xbcrgen/.local/share/applications/quorvane-rc-s",
                "tub.desktop and",
                "/home/j\xc3\xbcrgen/.local/share/applications/quorvane-rc-s",
                "tub.desktop/home/j\xc3\xbcrgen/.local/share/applications/qu",
                "orvane-rc-stub.desktop too",
            }));
}

TEST(Banner, AllNotApplicableShowsOnlyTheOsRowAndLooksReady) {
  EXPECT_EQ(render_permission_banner(make(na, na, na, na), false, std::nullopt),
            "+---------------------------------------------------------+\n"
            "| quorvane-rc-stub permission check                       |\n"
            "|   OS:                Linux                              |\n"
            "|                                                         |\n"
            "|   Input injection looks ready.                          |\n"
            "+---------------------------------------------------------+");
}

TEST(Banner, InputMonitoringFailureIsYellowAndDoesNotBlock) {
  const std::string banner =
      render_permission_banner(make(true, false, na, na, "macos"), true, std::nullopt);
  EXPECT_NE(banner.find("|   OS:                macOS"), std::string::npos);
  EXPECT_NE(banner.find("|   Accessibility:     \x1b[32mgranted\x1b[0m"), std::string::npos);
  EXPECT_NE(banner.find("|   Input Monitoring:  \x1b[33mmissing\x1b[0m"), std::string::npos);
  EXPECT_NE(banner.find("\x1b[32mInput injection looks ready.\x1b[0m"), std::string::npos);
  EXPECT_EQ(banner.find("WILL FAIL"), std::string::npos);
}

TEST(Banner, ShowsEachCheckWord) {
  const std::string passed =
      render_permission_banner(make(true, true, true, true, "windows"), false, std::nullopt);
  EXPECT_NE(passed.find("|   OS:                Windows"), std::string::npos);
  EXPECT_NE(passed.find("|   Accessibility:     granted"), std::string::npos);
  EXPECT_NE(passed.find("|   Input Monitoring:  granted"), std::string::npos);
  EXPECT_NE(passed.find("|   X11 injection:     reachable"), std::string::npos);
  EXPECT_NE(passed.find("|   SendInput:         working"), std::string::npos);
  const std::string failed =
      render_permission_banner(make(false, false, false, false), true, std::nullopt);
  EXPECT_NE(failed.find("|   Accessibility:     \x1b[31mMISSING\x1b[0m"), std::string::npos);
  EXPECT_NE(failed.find("|   X11 injection:     \x1b[31mNOT REACHABLE\x1b[0m"), std::string::npos);
  EXPECT_NE(failed.find("|   SendInput:         \x1b[31mBLOCKED\x1b[0m"), std::string::npos);
}

TEST(Banner, UnknownOsWordIsShownUnchanged) {
  for (const char* os : {"freebsd", "Linux", "LINUX", "\xc3\xa9t\xc3\xa9"}) {
    const std::string banner =
        render_permission_banner(make(na, na, true, na, os), false, std::nullopt);
    EXPECT_NE(banner.find("|   OS:                " + std::string(os) + " "), std::string::npos)
        << os;
  }
}

TEST(PadVisible, CountsScalarValuesAndSkipsEscapesOnlyWithColour) {
  EXPECT_EQ(pad_visible("ab", 5, false), "ab   ");
  EXPECT_EQ(pad_visible("\xc3\xa9t\xc3\xa9", 5, false), "\xc3\xa9t\xc3\xa9  ");
  EXPECT_EQ(pad_visible("\xf0\x9f\x98\x80", 2, false), "\xf0\x9f\x98\x80 ");
  EXPECT_EQ(pad_visible("\x1b[31mab\x1b[0m", 4, true), "\x1b[31mab\x1b[0m  ");
  EXPECT_EQ(pad_visible("\x1b[31mab\x1b[0m", 12, false), "\x1b[31mab\x1b[0m ");
  EXPECT_EQ(pad_visible("abcdef", 3, false), "abcdef");
  EXPECT_EQ(pad_visible("abc", 3, true), "abc");
  EXPECT_EQ(pad_visible("", 2, true), "  ");
}
