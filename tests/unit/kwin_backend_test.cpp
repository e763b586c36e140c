// The pure parts of the KDE backend: where a point between outputs goes, when its row applies, and
// the hint a KDE session without the desktop entry gets.

#include "backends/kde/kwin_backend.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backends/kde/fake_input_entry.h"
#include "backends/kde/kwin_input.h"

namespace {

TEST(KwinBackend, PointsBetweenOrBeyondOutputsGoToTheNearestOutputPoint) {
  // Two outputs with a gap at x 1280..1400, the second shorter.
  const std::vector<LayoutBox> outputs = {{0, 0, 1280, 800}, {1400, 0, 800, 500}, {}};
  struct Case {
    double x, y, want_x, want_y;
  };
  const Case cases[] = {
      {550, 400, 550, 400},    // on the first
      {1320, 400, 1280, 400},  // in the gap, nearer the first
      {1380, 100, 1400, 100},  // in the gap, nearer the second
      {1650, 700, 1650, 500},  // below the second: up onto it
      {2200, 500, 2200, 500},  // the far corner itself
      {1340, 790, 1280, 790},  // the gap beside the first's lower part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + ", " + std::to_string(c.y));
    const auto point = kwin::nearest_on_outputs(c.x, c.y, outputs);
    ASSERT_TRUE(point);
    EXPECT_DOUBLE_EQ(point->first, c.want_x);
    EXPECT_DOUBLE_EQ(point->second, c.want_y);
  }
  EXPECT_FALSE(kwin::nearest_on_outputs(1, 1, std::vector<LayoutBox>{{0, 0, 0, 0}}));
}

TEST(KwinBackend, TheHintNamesTheMissingEntryOnKdeOnly) {
  const std::vector<std::string> kwin_globals = {"wl_seat", "org_kde_plasma_window_management"};
  const std::vector<std::string> granted = {"wl_seat", "org_kde_kwin_fake_input"};
  const std::vector<std::string> sway_globals = {"wl_seat", "zwlr_virtual_pointer_manager_v1"};
  const std::string exe = "/usr/bin/quorvane-rc-stub";
  const std::string entry = kwin::fake_input_entry_path(exe, "/home/u/.local/share");
  EXPECT_EQ(entry, "/usr/share/applications/quorvane-rc-stub.desktop");
  EXPECT_EQ(kwin::fake_input_entry_path("/opt/build/quorvane-rc-stub", "/home/u/.local/share"),
            "/home/u/.local/share/applications/quorvane-rc-stub.desktop");

  EXPECT_FALSE(kwin::fake_input_hint("KDE", granted, exe, entry, true));
  EXPECT_FALSE(kwin::fake_input_hint("sway", sway_globals, exe, entry, false));
  const auto by_globals = kwin::fake_input_hint("", kwin_globals, exe, entry, false);
  const auto by_name = kwin::fake_input_hint("ubuntu:KDE", sway_globals, exe, entry, false);
  ASSERT_TRUE(by_globals && by_name);
  EXPECT_EQ(*by_globals, *by_name);
  EXPECT_NE(by_globals->find(entry + " is missing"), std::string::npos) << *by_globals;
  EXPECT_NE(by_globals->find("Exec=" + exe), std::string::npos) << *by_globals;
  const auto present = kwin::fake_input_hint("KDE", kwin_globals, exe, entry, true);
  ASSERT_TRUE(present);
  EXPECT_NE(present->find(entry + " exists"), std::string::npos) << *present;
  EXPECT_FALSE(kwin::is_kde_session("KDEX:GNOME", sway_globals));
}

// The row applies on KDE whether or not fake input is offered, so that its own hint is the one a
// KDE user reads; elsewhere it stays out of the way.
TEST(KwinBackend, TheRowAppliesOnKdeAndSaysWhatIsMissing) {
  const auto globals = [](std::vector<std::pair<std::string, std::uint32_t>> offered) {
    std::vector<WaylandGlobal> out;
    std::uint32_t name = 1;
    for (auto& [interface, version] : offered) out.push_back({name++, interface, version});
    return out;
  };
  const auto kwin = globals({{"wl_seat", 7},
                             {"zxdg_output_manager_v1", 3},
                             {"org_kde_plasma_shell", 8},
                             {"org_kde_kwin_fake_input", 4},
                             {"zwlr_data_control_manager_v1", 2}});
  const ProbeEnvironment kde{
      .xdg_session_type = "wayland", .display = {}, .xdg_current_desktop = "KDE"};
  const ProbeEnvironment plain{.xdg_session_type = "wayland", .display = {}};

  const BackendProbe ready = probe_kwin_globals(kwin, kde, KeyMode::Physical, "entry hint");
  EXPECT_TRUE(ready.applies && ready.input);
  EXPECT_EQ(ready.clipboard, "wayland data-control");
  EXPECT_EQ(ready.keys, KeyMode::Physical);
  EXPECT_TRUE(ready.hint.empty());

  // Without the desktop entry KWin leaves fake input out: the entry's hint is the one shown.
  auto no_entry = kwin;
  std::erase_if(no_entry, [](const auto& g) { return g.interface == "org_kde_kwin_fake_input"; });
  const BackendProbe missing = probe_kwin_globals(no_entry, plain, KeyMode::Us, "entry hint");
  EXPECT_TRUE(missing.applies);
  EXPECT_FALSE(missing.input);
  EXPECT_FALSE(missing.clipboard);
  EXPECT_EQ(missing.hint, "entry hint");

  // Version 3 has no keys: the same as none, and said so without an entry hint.
  auto old = kwin;
  for (auto& g : old) {
    if (g.interface == "org_kde_kwin_fake_input") g.version = 3;
  }
  const BackendProbe too_old = probe_kwin_globals(old, kde, KeyMode::Us, "");
  EXPECT_FALSE(too_old.input);
  EXPECT_EQ(too_old.missing, std::vector<std::string>{"org_kde_kwin_fake_input"});
  EXPECT_NE(too_old.hint.find("KWin offers no org_kde_kwin_fake_input"), std::string::npos)
      << too_old.hint;

  const auto sway = globals({{"wl_seat", 7}, {"zwlr_virtual_pointer_manager_v1", 2}});
  EXPECT_FALSE(probe_kwin_globals(sway, plain, KeyMode::Us, "").applies);
}

}  // namespace
