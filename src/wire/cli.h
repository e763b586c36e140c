#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "keys/key_mode.h"

/// The parsed settings, read-only after parsing.
struct Cli {
  std::uint16_t port = 8765;
  std::string log = "info";
  bool dry_run = false;
  bool check = false;
  bool ignore_permissions = false;
  bool no_permission_prompt = false;
  std::vector<std::string> allowed_origin;
  bool allow_all_origins = false;
  KeyMode keys = KeyMode::Us;
};

/// The process must end: `text` goes to standard output (status 0) or standard error (otherwise).
struct CliExit {
  int status;
  std::string text;
};

/// Parses the argument list (args[0] is the program path) left to right; help and version act as
/// soon as they are met. Pure: prints nothing, ends nothing.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string_view> args);
