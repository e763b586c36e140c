// The plan over the backend rows: from what the rows' probes found and how the process was
// started to the row that serves input, its stand-ins, its clipboard, the consent state, the hint
// and the key mode; which probes a plan needs; and the report read from the plan.

#include "injector/backend_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "permissions/probe.h"

namespace {

using Probes = std::vector<std::optional<BackendProbe>>;
using Names = std::vector<std::string_view>;

// The registry's order, with nothing behind the probes: the plan reads only names, sessions and
// whether a row lends a clipboard.
std::vector<Backend> registry_like_rows() {
  const auto unused_probe = [](const ProbeEnvironment&, KeyMode asked) {
    return BackendProbe{.keys = asked};
  };
  return {
      {.name = "wlroots", .session = BackendSession::Wayland, .probe = unused_probe},
      {.name = "kde", .session = BackendSession::Wayland, .probe = unused_probe},
      {.name = "portal",
       .session = BackendSession::Wayland,
       .probe = unused_probe,
       .request_consent = [](std::chrono::milliseconds) {}},
      {.name = "x11",
       .session = BackendSession::X11,
       .probe = unused_probe,
       .clipboard = [] { return Result<std::unique_ptr<ClipboardLayer>>(fail("unused")); }},
      {.name = "dry-run", .session = BackendSession::None, .probe = unused_probe},
  };
}

constexpr std::size_t kWlroots = 0, kKde = 1, kPortal = 2, kX11 = 3;

BackendProbe lacking(std::string compositor, std::vector<std::string> missing) {
  return BackendProbe{.compositor = std::move(compositor), .missing = std::move(missing)};
}

const BackendProbe kWlrootsInput{.applies = true, .input = true, .clipboard = "data-control"};
const BackendProbe kNotWlroots = lacking("GNOME", {"zwlr_virtual_pointer_manager_v1"});
const BackendProbe kNotKde = lacking("GNOME", {"org_kde_kwin_fake_input"});
const BackendProbe kPortalAsks{.applies = true,
                               .needs_consent = true,
                               .compositor = "GNOME",
                               .hint = "GNOME takes input through the desktop portal."};
const BackendProbe kKdeWithoutEntry{
    .applies = true, .compositor = "KDE Plasma", .hint = "quorvane-rc-stub.desktop is missing."};
const BackendProbe kX11Input{.applies = true, .input = true, .clipboard = "x11"};
const BackendProbe kUnreachable{.unreachable = "cannot connect to wayland-0"};

// Probes for the rows in registry order; an empty slot is a row left unprobed.
Probes probes(std::optional<BackendProbe> wlroots, std::optional<BackendProbe> kde,
              std::optional<BackendProbe> portal, std::optional<BackendProbe> x11) {
  return {std::move(wlroots), std::move(kde), std::move(portal), std::move(x11), std::nullopt};
}

struct PlanCase {
  const char* name;
  PlanSetting setting;
  Probes found;
  // The plan, by row name.
  std::string_view input_row;
  Names stand_ins;
  bool input;
  bool awaiting_consent;
  PlanClipboard clipboard;
  std::string hint;
  KeyMode keys;
  // What pages and the banner are told of it.
  std::optional<bool> wayland_inject;
  std::string wayland_backend;
  std::string awaiting;
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

const ProbeEnvironment kX11Session{"x11", ":0"};
const ProbeEnvironment kGnome{"wayland", ":0", "GNOME"};

std::string hint_of(const BackendProbe& probe) { return probe.hint; }

const PlanCase kPlanCases[] = {
    {"X11Session",
     {.environment = kX11Session},
     probes({}, {}, {}, kX11Input),
     "x11",
     {"dry-run"},
     true,
     false,
     PlanClipboard::Own,
     "",
     KeyMode::Us,
     std::nullopt,
     "",
     ""},
    {"WaylandWithWlrootsInput",
     {.environment = {"wayland", ":0"}},
     probes(kWlrootsInput, {}, {}, {}),
     "wlroots",
     {"x11", "dry-run"},
     true,
     false,
     PlanClipboard::Own,
     "",
     KeyMode::Us,
     true,
     "wlroots",
     ""},
    {"WlrootsWithoutDataControlUsesXwaylandsClipboard",
     {.environment = {"wayland", ":0"}},
     probes(BackendProbe{.applies = true, .input = true}, {}, {}, {}),
     "wlroots",
     {"x11", "dry-run"},
     true,
     false,
     PlanClipboard::X11,
     "",
     KeyMode::Us,
     true,
     "wlroots",
     ""},
    // The row start-up opens is the row reported, as waiting for the user.
    {"PortalNeedingConsent",
     {.environment = kGnome},
     probes(kNotWlroots, kNotKde, kPortalAsks, {}),
     "portal",
     {"x11", "dry-run"},
     false,
     true,
     PlanClipboard::X11,
     hint_of(kPortalAsks),
     KeyMode::Us,
     false,
     "",
     "portal"},
    {"PortalGranted",
     {.environment = {"wayland", std::nullopt, "GNOME"}},
     probes(kNotWlroots, kNotKde, BackendProbe{.applies = true, .input = true}, {}),
     "portal",
     {"x11", "dry-run"},
     true,
     false,
     PlanClipboard::None,
     "",
     KeyMode::Us,
     true,
     "portal",
     ""},
    // A row before the portal that applies without input does not keep the portal from serving,
    // and the hint is the one about the dialog that will ask.
    {"KdeWithoutFakeInputThenPortalNeedingConsent",
     {.environment = {"wayland", ":0", "KDE"}},
     probes(lacking("KDE Plasma", {"zwlr_virtual_pointer_manager_v1"}), kKdeWithoutEntry,
            kPortalAsks, {}),
     "portal",
     {"x11", "dry-run"},
     false,
     true,
     PlanClipboard::X11,
     hint_of(kPortalAsks),
     KeyMode::Us,
     false,
     "",
     "portal"},
    {"ARowThatAppliesWithoutInputLeavesX11ThroughXwayland",
     {.environment = {"wayland", ":0", "KDE"}},
     probes(lacking("KDE Plasma", {"zwlr_virtual_pointer_manager_v1"}), kKdeWithoutEntry,
            BackendProbe{}, BackendProbe{.clipboard = "x11"}),
     "x11",
     {"dry-run"},
     false,
     false,
     PlanClipboard::X11,
     hint_of(kKdeWithoutEntry),
     KeyMode::Us,
     false,
     "",
     ""},
    {"NoCompositorAnswersAndNoDisplay",
     {.environment = {"wayland", std::nullopt}},
     probes(kUnreachable, kUnreachable, kUnreachable, BackendProbe{}),
     "x11",
     {"dry-run"},
     false,
     false,
     PlanClipboard::None,
     "",
     KeyMode::Us,
     false,
     "",
     ""},
    {"NoDisplay",
     {.environment = {"x11", std::nullopt}},
     probes({}, {}, {}, BackendProbe{}),
     "x11",
     {"dry-run"},
     false,
     false,
     PlanClipboard::None,
     "",
     KeyMode::Us,
     std::nullopt,
     "",
     ""},
    {"DryRunProbesNothingAndHasNoStandIn",
     {.environment = kGnome, .dry_run = true},
     probes({}, {}, {}, {}),
     "dry-run",
     {},
     false,
     false,
     PlanClipboard::None,
     "",
     KeyMode::Us,
     std::nullopt,
     "",
     ""},
    // Under a service manager the X11 row's failure is the answer: no dry run stands in.
    {"UnderAServiceManagerWithoutADisplay",
     {.environment = {std::nullopt, std::nullopt}, .under_service_manager = true},
     probes({}, {}, {}, BackendProbe{}),
     "x11",
     {},
     false,
     false,
     PlanClipboard::None,
     "",
     KeyMode::Us,
     std::nullopt,
     "",
     ""},
    {"UnderAServiceManagerAWaylandRowFallsBackToX11Only",
     {.environment = {"wayland", ":0"}, .under_service_manager = true},
     probes(kWlrootsInput, {}, {}, {}),
     "wlroots",
     {"x11"},
     true,
     false,
     PlanClipboard::Own,
     "",
     KeyMode::Us,
     true,
     "wlroots",
     ""},
    // An X server without evdev keycodes cannot give the physical mode.
    {"PhysicalKeysX11CannotGive",
     {.environment = kX11Session, .keys = KeyMode::Physical},
     probes({}, {}, {}, BackendProbe{.applies = true, .input = true, .keys = KeyMode::Us}),
     "x11",
     {"dry-run"},
     true,
     false,
     PlanClipboard::Own,
     "",
     KeyMode::Us,
     std::nullopt,
     "",
     ""},
    // On Wayland the mode is the serving row's, not the X11 stand-in's.
    {"PhysicalKeysOnWaylandAreTheServingRows",
     {.environment = {"wayland", ":0"}, .keys = KeyMode::Physical},
     probes(BackendProbe{.applies = true, .input = true, .keys = KeyMode::Physical}, {}, {},
            BackendProbe{.keys = KeyMode::Us}),
     "wlroots",
     {"x11", "dry-run"},
     true,
     false,
     PlanClipboard::X11,
     "",
     KeyMode::Physical,
     true,
     "wlroots",
     ""},
};

class BackendPlanCases : public ::testing::TestWithParam<PlanCase> {};

TEST_P(BackendPlanCases, FromTheProbesToThePlanAndTheReport) {
  const PlanCase& c = GetParam();
  const std::vector<Backend> rows = registry_like_rows();
  const BackendPlan plan = plan_backends(rows, c.found, c.setting);
  ASSERT_TRUE(plan.input_row.has_value());
  EXPECT_EQ(rows[*plan.input_row].name, c.input_row);
  Names stand_ins;
  for (const std::size_t row : plan.stand_ins) stand_ins.push_back(rows[row].name);
  EXPECT_EQ(stand_ins, c.stand_ins);
  EXPECT_EQ(plan.input, c.input);
  EXPECT_EQ(plan.awaiting_consent, c.awaiting_consent);
  EXPECT_EQ(plan.clipboard, c.clipboard);
  EXPECT_EQ(plan.hint, c.hint);
  EXPECT_EQ(plan.keys, c.keys);
  EXPECT_EQ(plan.keys_asked, c.setting.keys);
  // Xwayland's clipboard is lent only where DISPLAY names it, and only on Wayland.
  const bool lends = plan.wayland_session && c.setting.environment.display &&
                     !c.setting.environment.display->empty() && !c.setting.dry_run;
  EXPECT_EQ(plan.clipboard_lender, lends ? std::optional<std::size_t>(kX11) : std::nullopt);

  const PermissionReport report = report_of(plan, rows);
  EXPECT_EQ(report.wayland_inject, c.wayland_inject);
  EXPECT_EQ(report.wayland_backend, c.wayland_backend);
  EXPECT_EQ(report.awaiting_consent, c.awaiting);
  EXPECT_EQ(report.x11_inject, std::optional<bool>(c.input && !c.wayland_inject.has_value()));
  if (c.wayland_inject.has_value()) {
    EXPECT_EQ(report.clipboard, c.clipboard != PlanClipboard::None);
    EXPECT_EQ(report.hint, c.input ? "" : c.hint);
  }
  EXPECT_EQ(report.keys, c.setting.keys == KeyMode::Us ? std::nullopt : std::optional(c.keys));
}

INSTANTIATE_TEST_SUITE_P(Plan, BackendPlanCases, ::testing::ValuesIn(kPlanCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BackendPlan, TellsWhetherAnyCompositorAnsweredAndWhyNotWhenNoneDid) {
  const std::vector<Backend> rows = registry_like_rows();
  const PlanSetting wayland{.environment = {"wayland", std::nullopt}};
  BackendPlan plan = plan_backends(
      rows, probes(kUnreachable, BackendProbe{.unreachable = "later"}, kUnreachable, {}), wayland);
  EXPECT_FALSE(plan.compositor_answered);
  EXPECT_EQ(plan.unreachable, "cannot connect to wayland-0");
  // Only the portal's bus is missing: the compositor itself answered.
  plan = plan_backends(rows, probes(kNotWlroots, kNotKde, kUnreachable, {}), wayland);
  EXPECT_TRUE(plan.compositor_answered);
  EXPECT_EQ(plan.hint, wayland_hint(std::vector{kNotWlroots, kNotKde, kUnreachable}));
}

TEST(BackendPlan, RowsWithNeitherX11NorDryRunLeaveNothingToOpen) {
  std::vector<Backend> rows = registry_like_rows();
  rows.resize(kX11);  // the Wayland rows only
  const BackendPlan plan =
      plan_backends(rows, Probes{kNotWlroots, kNotKde, BackendProbe{}}, PlanSetting{kGnome});
  EXPECT_FALSE(plan.input_row.has_value());
  EXPECT_TRUE(plan.stand_ins.empty());
}

// Rows that record which of them were probed.
struct CountedRows {
  std::vector<BackendProbe> answers;  // one per row of registry_like_rows()
  std::vector<std::string_view> asked{};
  std::vector<Backend> rows() {
    std::vector<Backend> out = registry_like_rows();
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i].probe = [this, i, name = out[i].name](const ProbeEnvironment&, KeyMode) {
        asked.push_back(name);
        return answers[i];
      };
    }
    return out;
  }
};

TEST(BackendPlan, ProbesOnlyWhatThePurposeNeeds) {
  const struct {
    const char* name;
    PlanSetting setting;
    PlanPurpose purpose;
    std::vector<BackendProbe> answers;
    Names asked;
  } cases[] = {
      {"X11 start-up: opening the row tells",
       {.environment = kX11Session},
       PlanPurpose::Opening,
       {{}, {}, {}, kX11Input, {}},
       {}},
      {"X11 report",
       {.environment = kX11Session},
       PlanPurpose::Report,
       {{}, {}, {}, kX11Input, {}},
       {"x11"}},
      {"Wayland rows until one serves",
       {.environment = kGnome},
       PlanPurpose::Report,
       {kNotWlroots, kNotKde, kPortalAsks, {}, {}},
       {"wlroots", "kde", "portal"}},
      {"a serving Wayland row needs no X11 answer",
       {.environment = kGnome},
       PlanPurpose::Report,
       {kWlrootsInput, {}, {}, {}, {}},
       {"wlroots"}},
      {"the X11 stand-in's answer, for the report only",
       {.environment = kGnome},
       PlanPurpose::Report,
       {kNotWlroots, kNotKde, {}, {}, {}},
       {"wlroots", "kde", "portal", "x11"}},
      {"the X11 stand-in at start-up",
       {.environment = kGnome},
       PlanPurpose::Opening,
       {kNotWlroots, kNotKde, {}, {}, {}},
       {"wlroots", "kde", "portal"}},
      {"dry run",
       {.environment = kGnome, .dry_run = true},
       PlanPurpose::Report,
       {kWlrootsInput, {}, {}, kX11Input, {}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountedRows counted{.answers = c.answers};
    const std::vector<Backend> rows = counted.rows();
    const Probes found = probe_rows(rows, c.setting, c.purpose);
    EXPECT_EQ(counted.asked, c.asked);
    ASSERT_EQ(found.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const bool asked = std::ranges::find(c.asked, rows[i].name) != c.asked.end();
      EXPECT_EQ(found[i].has_value(), asked) << rows[i].name;
    }
  }
}

}  // namespace
