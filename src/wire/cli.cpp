#include "wire/cli.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>

#include "support/version.h"

namespace {

constexpr std::string_view kName = "quorvane-rc-stub";
constexpr std::string_view kDescription =
    "Quorvane native remote-control stub (mouse, keyboard, clipboard).";

constexpr std::string_view kAllowedOriginShort =
    "Extend the WebSocket `Origin` allowlist with an additional value. Repeatable. Useful for "
    "self-hosted Quorvane deployments (e.g. `--allowed-origin https://quorvane.yourcompany.com`) "
    "and for local development against `http://localhost:5173` or similar";
constexpr std::string_view kAllowedOriginMore =
    ".\n\nValues are matched exactly (case-insensitive) against the `Origin` / "
    "`Sec-WebSocket-Origin` header the browser sends. No prefix or wildcard matching \u2014 "
    "`https://quorvane.app` does NOT match `https://quorvane.app.evil.com`.";

enum class Id : std::uint8_t {
  Port,
  Log,
  Keys,
  DryRun,
  Check,
  IgnorePermissions,
  NoPermissionPrompt,
  AllowedOrigin,
  AllowAllOrigins,
};

struct Option {
  Id id;
  std::string_view name;        // without the leading dashes
  std::string_view value_name;  // empty for a flag
  std::string_view default_value;
  std::string_view help;
};

// In the order the help screen lists them.
constexpr std::array<Option, 9> kOptions{{
    {Id::Port, "port", "PORT", "8765", "Localhost TCP port to listen on"},
    {Id::Log, "log", "LOG", "info", "Tracing filter, e.g. `info` or `quorvane_rc_stub=debug`"},
    {Id::Keys, "keys", "MODE", "us",
     "How a page's keys reach the desktop. `us` types the character the key gives on a US "
     "layout, whatever the desktop's layout. `physical` presses the key at that position and the "
     "desktop's own layout decides the character, as a USB keyboard plugged in here would (on "
     "X11 this needs evdev keycodes, else `us` is kept)"},
    {Id::DryRun, "dry-run", "", "",
     "Don't touch the real input devices \u2014 log what would have happened instead. Helpful "
     "when debugging the wire protocol from a session that *is* the host's session (where "
     "phantom clicks are annoying)"},
    {Id::Check, "check", "", "",
     "Run the permission diagnostic and exit. Prints a human-readable summary of OS-level "
     "injection permissions. Exit 0 if injection looks ready, 1 if it's definitely blocked"},
    {Id::IgnorePermissions, "ignore-permissions", "", "",
     "Suppress the loud startup permission-warning banner. The check still runs (and ships to "
     "the host over rc-hello), but the ANSI box on stderr is silenced. For power users / CI / "
     "repeat launches where the banner is just noise"},
    {Id::NoPermissionPrompt, "no-permission-prompt", "", "",
     "Don't raise the OS permission dialogs at startup when a required permission is missing. "
     "The probe still runs and the banner still prints; only the prompting is suppressed. For "
     "unattended launches (CI, a login item on a headless box) where a modal dialog nobody can "
     "answer is worse than a log line. The Quorvane page can still request prompts on demand "
     "via `rc-request-permissions`"},
    {Id::AllowedOrigin, "allowed-origin", "ALLOWED_ORIGIN", "", kAllowedOriginShort},
    {Id::AllowAllOrigins, "allow-all-origins", "", "",
     "Disable the WebSocket `Origin` allowlist entirely. **Not recommended for production.** "
     "When enabled, any local process \u2014 or any web page the user visits \u2014 can open "
     "the helper's socket and dispatch input events. The trust system that gates remote control "
     "inside Quorvane is bypassed because the attacker isn't connecting through Quorvane at all. "
     "Only flip this if you know what you're doing (e.g. running a custom signed client during "
     "development). A loud warning is logged at startup"},
}};

std::string usage_line(std::string_view invoked_as) {
  return fmt::format("Usage: {} [OPTIONS]", invoked_as);
}

std::string option_label(const Option& o) {
  if (o.value_name.empty()) return fmt::format("--{}", o.name);
  return fmt::format("--{} <{}>", o.name, o.value_name);
}

std::string option_help(const Option& o, bool long_form) {
  std::string help(o.help);
  if (long_form && o.id == Id::AllowedOrigin) help += kAllowedOriginMore;
  if (!o.default_value.empty()) help += fmt::format(" [default: {}]", o.default_value);
  return help;
}

// -h: one line per option, descriptions in a column. --help: each description under its option,
// indented, with an empty line between options.
std::string render_help(std::string_view invoked_as, bool long_form) {
  struct Entry {
    std::string label;
    std::string help;
  };
  std::vector<Entry> entries;
  for (const Option& o : kOptions) {
    entries.push_back({"    " + option_label(o), option_help(o, long_form)});
  }
  entries.push_back({"-h, --help", long_form ? "Print help (see a summary with '-h')"
                                             : "Print help (see more with '--help')"});
  entries.push_back({"-V, --version", "Print version"});

  std::string out = fmt::format("{}\n\n{}\n\nOptions:\n", kDescription, usage_line(invoked_as));
  if (long_form) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) out += '\n';
      fmt::format_to(std::back_inserter(out), "  {}\n", entries[i].label);
      // The help text may hold line breaks of its own: indent each of its lines but empty ones.
      for (std::string_view rest = entries[i].help; !rest.empty();) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        if (!line.empty()) fmt::format_to(std::back_inserter(out), "          {}", line);
        out += '\n';
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      }
    }
  } else {
    std::size_t width = 0;
    for (const Entry& e : entries) width = std::max(width, e.label.size());
    for (const Entry& e : entries) {
      fmt::format_to(std::back_inserter(out), "  {:<{}}  {}\n", e.label, width, e.help);
    }
  }
  return out;
}

CliExit reject(std::string_view invoked_as, std::string_view problem) {
  return CliExit{2, fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", problem,
                                usage_line(invoked_as))};
}

// Plain decimal digits only: no sign, no base prefix, no spaces.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return name.empty() ? kName : name;
}

}  // namespace

std::variant<Cli, CliExit> parse_cli(std::span<const std::string_view> args) {
  const std::string_view invoked_as = args.empty() ? kName : file_name(args[0]);
  Cli cli;
  std::array<bool, kOptions.size()> seen{};

  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h") return CliExit{0, render_help(invoked_as, false)};
    if (arg == "--help") return CliExit{0, render_help(invoked_as, true)};
    if (arg == "-V" || arg == "--version") {
      return CliExit{0, fmt::format("{} {}\n", kName, kStubVersion)};
    }
    if (arg == "--") {
      return reject(invoked_as, "unexpected argument '--': no positional arguments are taken");
    }
    if (!arg.starts_with("--")) {
      if (arg.starts_with('-') && arg.size() > 1) {
        return reject(invoked_as, fmt::format("unknown option '{}'", arg));
      }
      return reject(
          invoked_as,
          fmt::format("unexpected argument '{}': no positional arguments are taken", arg));
    }

    const std::string_view body = arg.substr(2);
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    std::optional<std::string_view> value;
    if (eq != std::string_view::npos) value = body.substr(eq + 1);

    if (name == "help" || name == "version") {
      return reject(invoked_as, fmt::format("unexpected value '{}' for '--{}': it takes no value",
                                            *value, name));
    }
    const auto* option = std::ranges::find(kOptions, name, &Option::name);
    if (option == kOptions.end()) {
      return reject(invoked_as, fmt::format("unknown option '--{}'", name));
    }
    const auto index = static_cast<std::size_t>(option - kOptions.begin());
    const std::string label = option_label(*option);  // e.g. "--port <PORT>"
    if (seen[index] && option->id != Id::AllowedOrigin) {
      return reject(invoked_as,
                    fmt::format("the option '{}' cannot be used multiple times", label));
    }
    seen[index] = true;

    if (option->value_name.empty()) {
      if (value) {
        return reject(invoked_as, fmt::format("unexpected value '{}' for '--{}': it takes no value",
                                              *value, name));
      }
    } else if (!value) {
      // An option name in the value's place means the value was forgotten.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        return reject(invoked_as,
                      fmt::format("a value is required for '{}' but none was given", label));
      }
      value = args[++i];
    }

    switch (option->id) {
      case Id::Port:
        if (auto port = parse_port(*value)) {
          cli.port = *port;
        } else {
          return reject(invoked_as,
                        fmt::format("invalid value '{}' for '{}': expected a decimal number from "
                                    "0 to 65535",
                                    *value, label));
        }
        break;
      case Id::Log:
        cli.log = std::string(*value);
        break;
      case Id::Keys:
        if (auto keys = parse_key_mode(*value)) {
          cli.keys = *keys;
        } else {
          return reject(invoked_as, fmt::format("invalid value '{}' for '{}': expected `us` or "
                                                "`physical`",
                                                *value, label));
        }
        break;
      case Id::DryRun:
        cli.dry_run = true;
        break;
      case Id::Check:
        cli.check = true;
        break;
      case Id::IgnorePermissions:
        cli.ignore_permissions = true;
        break;
      case Id::NoPermissionPrompt:
        cli.no_permission_prompt = true;
        break;
      case Id::AllowedOrigin:
        cli.allowed_origin.emplace_back(*value);
        break;
      case Id::AllowAllOrigins:
        cli.allow_all_origins = true;
        break;
    }
  }
  return cli;
}
