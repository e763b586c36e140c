#include <gtest/gtest.h>

#include "support/process.h"

using namespace testing_support;

namespace {

constexpr std::string_view kDescription =
    "Quorvane native remote-control stub (mouse, keyboard, clipboard).\n";
constexpr std::string_view kRejectTail =
    "\n\nUsage: quorvane-rc-stub [OPTIONS]\n\nFor more information, try '--help'.\n";

}  // namespace

TEST(Binary, PrintsVersion) {
  for (const char* option : {"--version", "-V"}) {
    SCOPED_TRACE(option);
    const auto r = run(stub_binary(), {option});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "quorvane-rc-stub 0.2.2\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Binary, PrintsShortAndLongHelp) {
  const auto brief = run(stub_binary(), {"-h"});
  const auto full = run(stub_binary(), {"--help"});
  for (const RunResult* r : {&brief, &full}) {
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->err, "");
    EXPECT_TRUE(r->out.starts_with(kDescription)) << r->out;
    // The usage line names the program by its file name, without the directory.
    EXPECT_NE(r->out.find("\nUsage: quorvane-rc-stub [OPTIONS]\n"), std::string::npos) << r->out;
    EXPECT_NE(r->out.find("[default: 8765]"), std::string::npos);
    EXPECT_NE(r->out.find("[default: info]"), std::string::npos);
  }
  EXPECT_NE(brief.out.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_NE(full.out.find("Print help (see a summary with '-h')"), std::string::npos);
  EXPECT_EQ(brief.out.find("does NOT match"), std::string::npos);
  EXPECT_NE(full.out.find("does NOT match"), std::string::npos);
}

TEST(Binary, RejectsBadCommandLinesWithStatusTwo) {
  const std::vector<std::vector<std::string>> lines = {
      {"--port", "65536"},
      {"--port=-1"},
      {"--port", "80x"},
      {"--dry-run=yes"},
      {"--dry-run", "--dry-run"},
      {"--log", "info", "--log", "debug"},
      {"--bogus"},
      {"serve"},
      {"--port"},
      {"--keys", "bogus"},
      {"--keys"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(args[0]);
    const auto r = run(stub_binary(), args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(kRejectTail)) << r.err;
  }
}

TEST(Binary, NamesTheKeyModesAnUnknownOneIsRejectedFor) {
  const auto r = run(stub_binary(), {"--keys", "bogus"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: invalid value 'bogus' for '--keys <MODE>': expected `us` or `physical`" +
                       std::string(kRejectTail));
}

TEST(Binary, HelpOrErrorWhicheverComesFirst) {
  const auto help_first = run(stub_binary(), {"--help", "--port", "99999"});
  EXPECT_EQ(help_first.status, 0);
  EXPECT_TRUE(help_first.out.starts_with(kDescription));
  EXPECT_EQ(help_first.err, "");

  const auto error_first = run(stub_binary(), {"--port", "99999", "--help"});
  EXPECT_EQ(error_first.status, 2);
  EXPECT_EQ(error_first.out, "");
  EXPECT_TRUE(error_first.err.starts_with("error: ")) << error_first.err;

  const auto version_first = run(stub_binary(), {"-V", "--bogus"});
  EXPECT_EQ(version_first.status, 0);
  EXPECT_EQ(version_first.out, "quorvane-rc-stub 0.2.2\n");
}
