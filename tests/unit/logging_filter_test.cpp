#include <gtest/gtest.h>

#include "support/log_filter.h"

using logging::Level;
using logging::LogFilter;

namespace {

constexpr Level kAll[] = {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error};

// Which levels a filter admits for one target, written as the initials of the levels, e.g. "IWE".
std::string admitted(const LogFilter& filter, std::string_view target) {
  std::string out;
  for (Level level : kAll) {
    if (filter.admits(level, target)) out += "TDIWE"[static_cast<int>(level)];
  }
  return out;
}

struct FilterCase {
  const char* setting;
  const char* target;
  const char* levels;  // initials of the admitted levels
};

}  // namespace

TEST(LogFilter, DecidesByLongestMatchingTarget) {
  const FilterCase cases[] = {
      // Default: INFO and above for the stub and the libraries alike.
      {"info", "quorvane_rc_stub", "IWE"},
      {"info", "quorvane_rc_stub::injector", "IWE"},
      {"info", "xdo_input", "IWE"},
      // A bare level covers the libraries too.
      {"debug", "quorvane_rc_stub::desktop_injector", "DIWE"},
      {"debug", "x11_clipboard", "DIWE"},
      {"trace", "xdo_input", "TDIWE"},
      // A target prefix covers the stub's modules and nothing else: the libraries match no
      // directive and are dropped altogether.
      {"quorvane_rc_stub=debug", "quorvane_rc_stub", "DIWE"},
      {"quorvane_rc_stub=debug", "quorvane_rc_stub::injector", "DIWE"},
      {"quorvane_rc_stub=debug", "quorvane_rc_stub::desktop_injector", "DIWE"},
      {"quorvane_rc_stub=debug", "xdo_input", ""},
      {"quorvane_rc_stub=debug", "x11_clipboard", ""},
      // The more specific target wins, in either order, and a bare level is the fallback.
      {"warn,quorvane_rc_stub::injector=debug", "quorvane_rc_stub::injector", "DIWE"},
      {"warn,quorvane_rc_stub::injector=debug", "quorvane_rc_stub", "WE"},
      {"warn,quorvane_rc_stub::injector=debug", "quorvane_rc_stub::desktop_injector", "WE"},
      {"quorvane_rc_stub::injector=debug,warn", "quorvane_rc_stub::injector", "DIWE"},
      {"quorvane_rc_stub=error,quorvane_rc_stub::injector=trace", "quorvane_rc_stub::injector",
       "TDIWE"},
      {"quorvane_rc_stub::injector=trace,quorvane_rc_stub=error", "quorvane_rc_stub", "E"},
      // A targetless directive loses to a targeted one even when it is more permissive.
      {"trace,quorvane_rc_stub=off", "quorvane_rc_stub", ""},
      {"trace,quorvane_rc_stub=off", "xdo_input", "TDIWE"},
      // The prefix test is on plain text.
      {"quorvane=warn", "quorvane_rc_stub", "WE"},
      {"quorvane_rc_stub::injector=trace", "quorvane_rc_stub", ""},
      // Level names in any letter case; off admits nothing.
      {"DeBuG", "quorvane_rc_stub", "DIWE"},
      {"quorvane_rc_stub=WARN", "quorvane_rc_stub", "WE"},
      {"off", "quorvane_rc_stub", ""},
      {"OFF", "xdo_input", ""},
      // Empty pieces are skipped without complaint; spaces around pieces are tolerated.
      {"info,,", "quorvane_rc_stub", "IWE"},
      {",,debug,", "quorvane_rc_stub", "DIWE"},
      {" warn , quorvane_rc_stub = debug ", "quorvane_rc_stub", "DIWE"},
      {" warn , quorvane_rc_stub = debug ", "xdo_input", "WE"},
      // A later directive for the same target replaces the earlier one.
      {"debug,error", "xdo_input", "E"},
      {"quorvane_rc_stub=trace,quorvane_rc_stub=warn", "quorvane_rc_stub", "WE"},
      // Nothing valid left: ERROR only, for every target.
      {"", "quorvane_rc_stub", "E"},
      {"bogus=verbose", "quorvane_rc_stub", "E"},
      {"bogus=verbose", "xdo_input", "E"},
      {",,,", "x11_clipboard", "E"},
      // Invalid pieces do not spoil the valid ones.
      {"bogus=verbose,debug", "xdo_input", "DIWE"},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting \"" << c.setting << "\", target " << c.target);
    std::vector<std::string> complaints;
    const LogFilter filter = LogFilter::parse(c.setting, complaints);
    EXPECT_EQ(admitted(filter, c.target), c.levels);
  }
}

TEST(LogFilter, ReportsEachInvalidPieceOnce) {
  struct ComplaintCase {
    const char* setting;
    std::vector<std::string> starts;  // the fixed start of each complaint, in order
  };
  const ComplaintCase cases[] = {
      {"info", {}},
      {"info,,", {}},
      {"", {}},
      {"off", {}},
      {"bogus=verbose", {"ignoring `bogus=verbose`: "}},
      {"verbose,debug,=info,a=b=c",
       {"ignoring `verbose`: ", "ignoring `=info`: ", "ignoring `a=b=c`: "}},
      {"quorvane_rc_stub", {"ignoring `quorvane_rc_stub`: "}},
      {"quorvane_rc_stub=", {"ignoring `quorvane_rc_stub=`: "}},
  };
  for (const ComplaintCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "setting \"" << c.setting << "\"");
    std::vector<std::string> complaints;
    (void)LogFilter::parse(c.setting, complaints);
    ASSERT_EQ(complaints.size(), c.starts.size());
    for (std::size_t i = 0; i < complaints.size(); ++i) {
      EXPECT_TRUE(complaints[i].starts_with(c.starts[i])) << complaints[i];
      // A reason follows, and the complaint is one line.
      EXPECT_GT(complaints[i].size(), c.starts[i].size()) << complaints[i];
      EXPECT_EQ(complaints[i].find('\n'), std::string::npos) << complaints[i];
    }
  }
}

TEST(LogFilter, TheLibraryTargetsAreOutsideTheStubPrefix) {
  EXPECT_FALSE(targets::xdo_input.starts_with(targets::stub));
  EXPECT_FALSE(targets::x11_clipboard.starts_with(targets::stub));
  EXPECT_TRUE(targets::injector.starts_with(targets::stub));
  EXPECT_TRUE(targets::desktop_injector.starts_with(targets::stub));
}
