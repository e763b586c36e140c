#include "wire/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>

namespace {

std::variant<Cli, CliExit> parse(std::initializer_list<std::string_view> args) {
  return parse_cli(std::span<const std::string_view>(args.begin(), args.size()));
}

Cli accepted(std::initializer_list<std::string_view> args) {
  auto r = parse(args);
  if (auto* exit = std::get_if<CliExit>(&r)) {
    ADD_FAILURE() << "rejected with status " << exit->status << ":\n" << exit->text;
    return Cli{};
  }
  return std::get<Cli>(r);
}

CliExit ended(std::initializer_list<std::string_view> args) {
  auto r = parse(args);
  if (!std::holds_alternative<CliExit>(r)) {
    ADD_FAILURE() << "accepted";
    return CliExit{-1, ""};
  }
  return std::get<CliExit>(r);
}

constexpr std::string_view kRejectTail =
    "\n\nUsage: quorvane-rc-stub [OPTIONS]\n\nFor more information, try '--help'.\n";

}  // namespace

TEST(Cli, Defaults) {
  const Cli cli = accepted({"quorvane-rc-stub"});
  EXPECT_EQ(cli.port, 8765);
  EXPECT_EQ(cli.log, "info");
  EXPECT_FALSE(cli.dry_run);
  EXPECT_FALSE(cli.check);
  EXPECT_FALSE(cli.ignore_permissions);
  EXPECT_FALSE(cli.no_permission_prompt);
  EXPECT_TRUE(cli.allowed_origin.empty());
  EXPECT_FALSE(cli.allow_all_origins);
  EXPECT_EQ(cli.keys, KeyMode::Us);
}

TEST(Cli, EveryOptionInBothForms) {
  const Cli a =
      accepted({"stub", "--port", "9000", "--log", "quorvane_rc_stub=debug", "--dry-run", "--check",
                "--ignore-permissions", "--no-permission-prompt", "--allowed-origin",
                "https://a.example", "--allow-all-origins", "--keys", "physical"});
  const Cli b = accepted({"stub", "--allow-all-origins", "--allowed-origin=https://a.example",
                          "--no-permission-prompt", "--ignore-permissions", "--check", "--dry-run",
                          "--log=quorvane_rc_stub=debug", "--port=9000", "--keys=physical"});
  for (const Cli* cli : {&a, &b}) {
    EXPECT_EQ(cli->port, 9000);
    EXPECT_EQ(cli->log, "quorvane_rc_stub=debug");
    EXPECT_TRUE(cli->dry_run);
    EXPECT_TRUE(cli->check);
    EXPECT_TRUE(cli->ignore_permissions);
    EXPECT_TRUE(cli->no_permission_prompt);
    EXPECT_EQ(cli->allowed_origin, std::vector<std::string>{"https://a.example"});
    EXPECT_TRUE(cli->allow_all_origins);
    EXPECT_EQ(cli->keys, KeyMode::Physical);
  }
}

TEST(Cli, AcceptedValues) {
  EXPECT_EQ(accepted({"s", "--port", "0"}).port, 0);
  EXPECT_EQ(accepted({"s", "--port", "65535"}).port, 65535);
  EXPECT_EQ(accepted({"s", "--port=65535"}).port, 65535);
  EXPECT_EQ(accepted({"s", "--port", "08080"}).port, 8080);  // still a decimal integer
  // Text options take any text, the empty one and dash-led ones included.
  EXPECT_EQ(accepted({"s", "--log", ""}).log, "");
  EXPECT_EQ(accepted({"s", "--log="}).log, "");
  EXPECT_EQ(accepted({"s", "--log", "-x"}).log, "-x");
  EXPECT_EQ(accepted({"s", "--log=a=b,c"}).log, "a=b,c");
  EXPECT_EQ(accepted({"s", "--log", "=="}).log, "==");
  // Repeated origins keep command-line order, duplicates and empty values.
  EXPECT_EQ(accepted({"s", "--allowed-origin", "https://b", "--allowed-origin=", "--allowed-origin",
                      "https://b"})
                .allowed_origin,
            (std::vector<std::string>{"https://b", "", "https://b"}));
  EXPECT_EQ(accepted({"s", "--keys", "us"}).keys, KeyMode::Us);
  EXPECT_EQ(accepted({"s", "--keys=physical"}).keys, KeyMode::Physical);
  const Cli both = accepted({"s", "--check", "--dry-run"});
  EXPECT_TRUE(both.check);
  EXPECT_TRUE(both.dry_run);
}

TEST(Cli, IgnoresTheEnvironment) {
  ::setenv("PORT", "1234", 1);
  ::setenv("DRY_RUN", "true", 1);
  ::setenv("LOG", "debug", 1);
  ::setenv("ALLOWED_ORIGIN", "https://env.example", 1);
  const Cli cli = accepted({"s"});
  ::unsetenv("PORT");
  ::unsetenv("DRY_RUN");
  ::unsetenv("LOG");
  ::unsetenv("ALLOWED_ORIGIN");
  EXPECT_EQ(cli.port, 8765);
  EXPECT_FALSE(cli.dry_run);
  EXPECT_EQ(cli.log, "info");
  EXPECT_TRUE(cli.allowed_origin.empty());
}

TEST(Cli, Rejections) {
  struct Case {
    std::initializer_list<std::string_view> args;
    const char* problem_has;  // a piece the "error: " line must name
  };
  const Case cases[] = {
      // Undefined options and positionals.
      {{"quorvane-rc-stub", "--verbose"}, "'--verbose'"},
      {{"quorvane-rc-stub", "--Port", "1"}, "'--Port'"},
      {{"quorvane-rc-stub", "--por", "1"}, "'--por'"},
      {{"quorvane-rc-stub", "-p", "1"}, "'-p'"},
      {{"quorvane-rc-stub", "-hV"}, "'-hV'"},
      {{"quorvane-rc-stub", "serve"}, "'serve'"},
      {{"quorvane-rc-stub", "--dry-run", "extra"}, "'extra'"},
      {{"quorvane-rc-stub", "-"}, "'-'"},
      {{"quorvane-rc-stub", "--"}, "'--'"},
      {{"quorvane-rc-stub", "--", "--port"}, "'--'"},
      {{"quorvane-rc-stub", ""}, "''"},
      // Values missing: at the end, or an option in the value's place.
      {{"quorvane-rc-stub", "--port"}, "'--port <PORT>'"},
      {{"quorvane-rc-stub", "--log"}, "'--log <LOG>'"},
      {{"quorvane-rc-stub", "--allowed-origin"}, "'--allowed-origin <ALLOWED_ORIGIN>'"},
      {{"quorvane-rc-stub", "--allowed-origin", "--dry-run"},
       "'--allowed-origin <ALLOWED_ORIGIN>'"},
      {{"quorvane-rc-stub", "--keys"},
       "a value is required for '--keys <MODE>' but none was given"},
      {{"quorvane-rc-stub", "--keys", "--check"}, "'--keys <MODE>'"},
      // Flags given a value.
      {{"quorvane-rc-stub", "--dry-run=yes"}, "'yes'"},
      {{"quorvane-rc-stub", "--check="}, "'--check'"},
      {{"quorvane-rc-stub", "--allow-all-origins=true"}, "'true'"},
      {{"quorvane-rc-stub", "--help=1"}, "'--help'"},
      {{"quorvane-rc-stub", "--version=1"}, "'--version'"},
      // Ports that are not a plain decimal from 0 to 65535.
      {{"quorvane-rc-stub", "--port", "65536"}, "'65536'"},
      {{"quorvane-rc-stub", "--port", "-1"}, "'-1'"},
      {{"quorvane-rc-stub", "--port", "80x"}, "'80x'"},
      {{"quorvane-rc-stub", "--port", "+90"}, "'+90'"},
      {{"quorvane-rc-stub", "--port", "0x10"}, "'0x10'"},
      {{"quorvane-rc-stub", "--port", ""}, "''"},
      {{"quorvane-rc-stub", "--port="}, "''"},
      {{"quorvane-rc-stub", "--port", " 80"}, "' 80'"},
      {{"quorvane-rc-stub", "--port", "1e3"}, "'1e3'"},
      {{"quorvane-rc-stub", "--port", "99999999999999999999999"}, "'99999999999999999999999'"},
      // Key modes: exactly as spelt.
      {{"quorvane-rc-stub", "--keys", "bogus"},
       "invalid value 'bogus' for '--keys <MODE>': expected `us` or `physical`"},
      {{"quorvane-rc-stub", "--keys", "Physical"}, "'Physical'"},
      {{"quorvane-rc-stub", "--keys="}, "invalid value '' for '--keys <MODE>'"},
      {{"quorvane-rc-stub", "--keys", "us", "--keys", "us"}, "cannot be used multiple times"},
      // Any option but --allowed-origin given twice, even with the same value.
      {{"quorvane-rc-stub", "--dry-run", "--dry-run"}, "cannot be used multiple times"},
      {{"quorvane-rc-stub", "--log", "info", "--log", "debug"}, "cannot be used multiple times"},
      {{"quorvane-rc-stub", "--port=1", "--port", "1"}, "cannot be used multiple times"},
      {{"quorvane-rc-stub", "--check", "--dry-run", "--check"}, "'--check'"},
      {{"quorvane-rc-stub", "--allow-all-origins", "--allow-all-origins"}, "multiple times"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    const CliExit exit = ended(c.args);
    EXPECT_EQ(exit.status, 2);
    // "error: <problem>", an empty line, the usage line, an empty line and the hint.
    ASSERT_TRUE(exit.text.starts_with("error: ")) << exit.text;
    ASSERT_TRUE(exit.text.ends_with(kRejectTail)) << exit.text;
    const std::string problem = exit.text.substr(7, exit.text.size() - kRejectTail.size() - 7);
    EXPECT_EQ(problem.find('\n'), std::string::npos) << problem;
    EXPECT_NE(problem.find(c.problem_has), std::string::npos) << problem;
  }
}

TEST(Cli, UsageNamesTheProgramAsInvoked) {
  EXPECT_TRUE(
      ended({"/usr/local/bin/qrs", "--bogus"})
          .text.ends_with("\n\nUsage: qrs [OPTIONS]\n\nFor more information, try '--help'.\n"));
  EXPECT_NE(
      ended({"./build/quorvane-rc-stub", "-h"}).text.find("\nUsage: quorvane-rc-stub [OPTIONS]\n"),
      std::string::npos);
  EXPECT_NE(ended({"relative/name", "--help"}).text.find("\nUsage: name [OPTIONS]\n"),
            std::string::npos);
  // The version names the program itself, whatever it was invoked as.
  EXPECT_EQ(ended({"/tmp/other", "-V"}).text, "quorvane-rc-stub 0.2.2\n");
}

TEST(Cli, HelpAndVersionActWhereTheyStand) {
  struct Case {
    std::initializer_list<std::string_view> args;
    int status;
    const char* starts;
  };
  const Case cases[] = {
      {{"s", "--version"}, 0, "quorvane-rc-stub 0.2.2\n"},
      {{"s", "-V"}, 0, "quorvane-rc-stub 0.2.2\n"},
      {{"s", "-h"}, 0, "Quorvane native remote-control stub (mouse, keyboard, clipboard).\n"},
      {{"s", "--help"}, 0, "Quorvane native remote-control stub (mouse, keyboard, clipboard).\n"},
      // What follows a help or version option is not examined.
      {{"s", "--help", "--port", "99999"}, 0, "Quorvane native"},
      {{"s", "-V", "--bogus", "positional"}, 0, "quorvane-rc-stub 0.2.2\n"},
      {{"s", "--version", "--help"}, 0, "quorvane-rc-stub 0.2.2\n"},
      {{"s", "--help", "--version"}, 0, "Quorvane native"},
      {{"s", "--dry-run", "--dry-run=x", "-h"}, 2, "error: "},
      // An error met first wins.
      {{"s", "--port", "99999", "--help"}, 2, "error: invalid value '99999'"},
      {{"s", "--bogus", "--version"}, 2, "error: "},
      {{"s", "--dry-run", "--dry-run", "--help"}, 2, "error: "},
      // A valid option before help is simply passed.
      {{"s", "--port", "1", "--log", "x", "-V"}, 0, "quorvane-rc-stub 0.2.2\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (auto a : c.args) line += std::string(a) + " ";
    SCOPED_TRACE(line);
    const CliExit exit = ended(c.args);
    EXPECT_EQ(exit.status, c.status);
    EXPECT_TRUE(exit.text.starts_with(c.starts)) << exit.text;
  }
  // A value that looks like help is a value, not a request for help.
  EXPECT_EQ(accepted({"s", "--log", "-h"}).log, "-h");
  EXPECT_EQ(ended({"s", "--port", "-h"}).status, 2);
}

TEST(Cli, HelpScreens) {
  const std::string brief = ended({"quorvane-rc-stub", "-h"}).text;
  const std::string full = ended({"quorvane-rc-stub", "--help"}).text;
  for (const std::string* help : {&brief, &full}) {
    SCOPED_TRACE(*help);
    // Every option with its value name, in table order, then help and version.
    std::size_t at = 0;
    for (std::string_view item :
         {"Usage: quorvane-rc-stub [OPTIONS]",
          "--port <PORT>",
          "Localhost TCP port to listen on",
          "[default: 8765]",
          "--log <LOG>",
          "Tracing filter, e.g. `info` or `quorvane_rc_stub=debug` [default: info]",
          "--keys <MODE>",
          "`physical` presses the key at that position and the desktop's own layout decides the "
          "character",
          "[default: us]",
          "--dry-run",
          "Don't touch the real input devices \u2014 log what would have happened instead.",
          "(where phantom clicks are annoying)\n",
          "--check",
          "1 if it's definitely blocked\n",
          "--ignore-permissions",
          "where the banner is just noise\n",
          "--no-permission-prompt",
          "request prompts on demand via `rc-request-permissions`\n",
          "--allowed-origin <ALLOWED_ORIGIN>",
          "Extend the WebSocket `Origin` allowlist with an additional value. Repeatable. Useful "
          "for self-hosted Quorvane deployments (e.g. `--allowed-origin "
          "https://quorvane.yourcompany.com`) and for local development against "
          "`http://localhost:5173` or similar",
          "--allow-all-origins",
          "**Not recommended for production.**",
          "any local process \u2014 or any web page the user visits \u2014 can open",
          "A loud warning is logged at startup\n",
          "-h, --help",
          "Print help",
          "-V, --version"}) {
      const auto found = help->find(item, at);
      ASSERT_NE(found, std::string::npos) << "missing or out of order: " << item;
      at = found + item.size();
    }
    // Flags show no default; only the three value options with one do.
    std::size_t defaults = 0;
    for (auto p = help->find("[default:"); p != std::string::npos;
         p = help->find("[default:", p + 1)) {
      ++defaults;
    }
    EXPECT_EQ(defaults, 3u);
    EXPECT_EQ(help->find(" \n"), std::string::npos) << "trailing spaces";
  }
  EXPECT_NE(brief.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_EQ(brief.find("see a summary"), std::string::npos);
  EXPECT_NE(full.find("Print help (see a summary with '-h')"), std::string::npos);
  EXPECT_EQ(full.find("see more with"), std::string::npos);

  // Only --allowed-origin grows in the long form.
  const std::string_view more =
      "or similar.\n\n          Values are matched exactly (case-insensitive) against the "
      "`Origin` / `Sec-WebSocket-Origin` header the browser sends. No prefix or wildcard matching "
      "\u2014 `https://quorvane.app` does NOT match `https://quorvane.app.evil.com`.\n";
  EXPECT_NE(full.find(more), std::string::npos) << full;
  EXPECT_NE(brief.find("`http://localhost:5173` or similar\n"), std::string::npos) << brief;
  EXPECT_EQ(brief.find("Values are matched exactly"), std::string::npos);
}
